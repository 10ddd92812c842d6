// Beast is compiled once here; only the transport library's sources include its headers.
#include <boost/beast/src.hpp>
