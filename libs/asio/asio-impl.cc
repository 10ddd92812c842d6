// Asio is compiled once here; everything else sees only its declarations.
#include <boost/asio/impl/src.hpp>
