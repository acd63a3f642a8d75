#ifndef UCIOPTION_H_INCLUDED
#define UCIOPTION_H_INCLUDED

#include <iosfwd>

#include "frontend/options.h"

namespace Kordavin {

namespace UCI {

void init(OptionsMap&);
void setoption(std::istringstream& is);

} // namespace UCI

} // namespace Kordavin

#endif // #ifndef UCIOPTION_H_INCLUDED
