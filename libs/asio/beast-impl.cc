// Beast is compiled once here; only transport and server sources include its headers.
#include <boost/beast/src.hpp>
