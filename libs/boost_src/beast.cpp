// Beast's non-template functions (HTTP parsing tables, WebSocket framing and deflate, base64, SHA-1).
#include <boost/beast/src.hpp>
