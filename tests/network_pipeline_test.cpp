/*
 * Runs the trainer's Python unit tests through the shell and passes if that command exits with 0,
 * otherwise showing its combined output.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>


namespace {

struct Output {
  std::string text;
  int status;
};

Output run(const std::string& cmd) {
  Output r{"", -1};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p)
    return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    r.text.append(buf, n);
  int st = pclose(p);
  // A shell ended by a signal has no exit status and yields -1, like a failed popen.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

} // namespace

TEST(NetworkPipeline, TrainerUnitTests) {
  Output r = run("/usr/bin/python3 -m unittest discover -s " + std::string(TALOX_SOURCE_DIR)
                 + "/tools/train -p 'test_*.py'");
  EXPECT_EQ(r.status, 0) << r.text;
}
