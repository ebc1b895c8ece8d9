// Asio's TLS support on OpenSSL, linked through kestro_tls.
#include <boost/asio/ssl/impl/src.hpp>
