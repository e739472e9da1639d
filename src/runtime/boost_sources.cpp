// Asio and Beast are compiled once, here, for the whole project.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
