#include "network_paths.h"

#include <iostream>
#include <set>

#include "evaluation/nnue/nnue_kernels.h"

namespace TestSupport {

using Kordavin::IsaLevel;
namespace NNUE = Kordavin::Eval::NNUE;

namespace {

constexpr IsaLevel VectorLevels[] = { IsaLevel::AVX512VNNI, IsaLevel::AVX512, IsaLevel::AVXVNNI,
                                      IsaLevel::AVX2, IsaLevel::SSSE3 };

} // namespace

EveryNetworkPath::EveryNetworkPath() {
  static std::set<IsaLevel> reported;
  for (IsaLevel level : VectorLevels)
    if (NNUE::kernels_for(level))
      available.push_back(level);
    else if (Kordavin::dispatches_network_code() && reported.insert(level).second)
      // Not in the form of a skipped test: the test itself runs, on the other paths
      std::cout << "network path " << Kordavin::isa_name(level)
                << " not checked: this processor lacks it" << std::endl;
}

EveryNetworkPath::~EveryNetworkPath() {
  NNUE::use_kernels(Kordavin::network_level());
}

} // namespace TestSupport
