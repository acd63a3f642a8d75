#ifndef TEST_NETWORK_PATHS_H_INCLUDED
#define TEST_NETWORK_PATHS_H_INCLUDED

#include <vector>

#include "board/cpu_features.h"

namespace TestSupport {

// The network's vector paths this build has and this processor runs, widest first; the
// paths the processor lacks are named on the test's output once, as not checked. The path chosen at
// start-up is restored when the object goes.
class EveryNetworkPath {
public:
  EveryNetworkPath();
  ~EveryNetworkPath();
  EveryNetworkPath(const EveryNetworkPath&) = delete;
  EveryNetworkPath& operator=(const EveryNetworkPath&) = delete;

  const std::vector<Kordavin::IsaLevel>& levels() const { return available; }

private:
  std::vector<Kordavin::IsaLevel> available;
};

} // namespace TestSupport

#endif // #ifndef TEST_NETWORK_PATHS_H_INCLUDED
