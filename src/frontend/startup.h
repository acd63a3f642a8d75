#ifndef STARTUP_H_INCLUDED
#define STARTUP_H_INCLUDED

namespace Kordavin {

// Registers the options and fills the tables that stay the same for the whole run:
// piece-square values, attacks, keys, the KPK bitbase and the endgame rules.
// The engine, the tests and the tools all start with it; only the first call works.
void init_engine_tables();

} // namespace Kordavin

#endif // #ifndef STARTUP_H_INCLUDED
