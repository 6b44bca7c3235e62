#pragma once
// The error of the registry and spool operations: SQLite's result code and message,
// or (code 0) a check of our own, such as a refused perch id.
#include <expected>
#include <string>

namespace quill {

struct DbError {
    int code = 0;
    std::string message;
    std::string to_string() const { return message; }
};

template <class T>
using DbResult = std::expected<T, DbError>;

}  // namespace quill
