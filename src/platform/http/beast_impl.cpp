// The one translation unit that compiles Boost.Asio and Boost.Beast. The
// library is built with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, so every other file sees declarations
// only and the heavy templates are instantiated once.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
