// Boost.JSON compiled into the program (Windows builds have no Boost libraries, only headers):
// the library's sources, once per program.
#include <boost/json/src.hpp>
