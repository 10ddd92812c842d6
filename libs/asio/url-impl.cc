// Debian ships Boost.URL without its compiled library; it is compiled once here.
#include <boost/url/src.hpp>
