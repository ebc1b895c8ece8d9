// The benchmark's input: a JSON array of message-like records, generated the
// same way on every run so that figures can be compared between runs.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

std::string generate_document(std::size_t records);

}  // namespace bench
