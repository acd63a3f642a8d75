#ifndef DATAGEN_ENGINE_SETUP_H_INCLUDED
#define DATAGEN_ENGINE_SETUP_H_INCLUDED

#include <string>
#include <utility>
#include <vector>

namespace Kordavin::Datagen {

using EngineOptions = std::vector<std::pair<std::string, std::string>>;

// The engine's tables, options and network as the engine sets them up, for the searches of the
// tools' own threads; returns the problem or "". A missing network ends the process with the
// engine's own message.
std::string set_up_engine(const EngineOptions& options);

} // namespace Kordavin::Datagen

#endif
