#include "weights_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace Kordavin::Trainer {

namespace {

constexpr char Magic[8] = { 'T', 'A', 'L', 'O', 'X', 'W', '0', '1' };
constexpr std::uint32_t Float32 = 0, Float64 = 1;
constexpr std::uint32_t MaxDimensions = 8;
constexpr std::uint32_t MaxNameLength = 1024;

// Copies the four bytes as they lie in memory, so the file's byte order is that of the host.
void put_u32(std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }

void put_header(std::ofstream& out, const std::string& name, std::uint32_t type,
                const std::vector<int>& shape) {
  put_u32(out, std::uint32_t(name.size()));
  out.write(name.data(), std::streamsize(name.size()));
  put_u32(out, type);
  put_u32(out, std::uint32_t(shape.size()));
  for (int d : shape)
    put_u32(out, std::uint32_t(d));
}

bool get_u32(std::ifstream& in, std::uint32_t& v) {
  return bool(in.read(reinterpret_cast<char*>(&v), 4));
}

} // namespace

void WeightsFile::add(const std::string& name, const std::vector<int>& shape, const float* values) {
  pending.push_back({ name, shape, values });
}

void WeightsFile::add_scalar(const std::string& name, double value) { scalars[name] = value; }

std::string WeightsFile::save(const std::string& path) const {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
      return "cannot write " + tmp;
    out.write(Magic, sizeof Magic);
    put_u32(out, std::uint32_t(pending.size() + scalars.size()));
    for (const Pending& p : pending)
    {
      put_header(out, p.name, Float32, p.shape);
      size_t n = 1;
      for (int d : p.shape)
        n *= size_t(d);
      out.write(reinterpret_cast<const char*>(p.values), std::streamsize(n * sizeof(float)));
    }
    for (const auto& [name, value] : scalars)
    {
      put_header(out, name, Float64, { 1 });
      out.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
    out.flush();
    if (!out)
      return "failed writing " + tmp;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    return "cannot rename " + tmp + " to " + path;
  return "";
}

std::string WeightsFile::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    return "cannot open " + path;
  const size_t fileSize = size_t(in.tellg());
  in.seekg(0);
  char magic[sizeof Magic];
  std::uint32_t count;
  if (!in.read(magic, sizeof magic) || std::memcmp(magic, Magic, sizeof Magic) != 0 || !get_u32(in, count))
    return path + " is not a weights file of this trainer";
  for (std::uint32_t e = 0; e < count; ++e)
  {
    std::uint32_t nameLength, type, dims;
    if (!get_u32(in, nameLength) || nameLength > MaxNameLength)
      return path + " is damaged (entry " + std::to_string(e) + ")";
    std::string name(nameLength, '\0');
    if (!in.read(name.data(), nameLength) || !get_u32(in, type) || !get_u32(in, dims)
        || dims > MaxDimensions || type > Float64)
      return path + " is damaged (entry " + name + ")";
    std::vector<int> shape(dims);
    size_t n = 1;
    for (int& d : shape)
    {
      std::uint32_t v;
      if (!get_u32(in, v))
        return path + " is truncated";
      d = int(v);
      n *= v;
    }
    if (n > fileSize / sizeof(float))
      return path + " is damaged (array " + name + " larger than the file)";
    if (type == Float64)
    {
      double v;
      if (n != 1 || !in.read(reinterpret_cast<char*>(&v), sizeof v))
        return path + " is damaged (scalar " + name + ")";
      scalars[name] = v;
      continue;
    }
    Array a{ shape, std::vector<float>(n) };
    if (!in.read(reinterpret_cast<char*>(a.values.data()), std::streamsize(n * sizeof(float))))
      return path + " is truncated (array " + name + ")";
    arrays[name] = std::move(a);
  }
  return "";
}

const WeightsFile::Array* WeightsFile::array(const std::string& name) const {
  auto it = arrays.find(name);
  return it == arrays.end() ? nullptr : &it->second;
}

// Leaves value untouched when the name is absent, so a caller's default survives.
bool WeightsFile::scalar(const std::string& name, double& value) const {
  auto it = scalars.find(name);
  if (it == scalars.end())
    return false;
  value = it->second;
  return true;
}

} // namespace Kordavin::Trainer
