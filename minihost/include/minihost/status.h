// Errors as values: a Status, or a Result holding a value or the Status of its failure. Nothing
// in this library throws across its API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "abi/interface.h"

namespace obs::minihost {

// What a failure means to whoever started the work, whatever its code: a command's exit code and
// the preview's HTTP status are chosen by it alone. None: the code alone says (a code of the
// interface, or the image library's ErrorKind); see cli/exit.h.
enum class Kind : uint8_t { None, Usage, File, Effect, Render, Interrupted };

struct Status {
    int32_t code = ErrNone; // ErrNone, an ErrorCode, or the effect's own nonzero code
    std::string message;    // empty on success
    Kind kind = Kind::None;

    bool ok() const { return code == ErrNone; }
    static Status success() { return {}; }
    static Status error(int32_t c, std::string m, Kind k = Kind::None) {
        return {c, std::move(m), k};
    }
};

template <class T> class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Status status) : status_(std::move(status)) {
        if (status_.ok()) {
            status_ = Status::error(ErrInternalFault, "empty result");
        }
    }
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Status& status() const { return status_; }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

private:
    std::optional<T> value_;
    Status status_;
};

} // namespace obs::minihost
