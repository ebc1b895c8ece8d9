// Asio's non-template functions, declared only in every other translation unit.
#include <boost/asio/impl/src.hpp>
