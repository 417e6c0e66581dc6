// What a command's work sends in pieces: long texts (a CSV, a trace) and
// sample runs, so that a long run's report never holds them whole.
#pragma once

#include "isolation.h"

#include "host/child_fields.h"

#include <cstring>
#include <string>
#include <vector>

namespace app {

/// The field of a piece's bytes, in every piece message.
inline constexpr const char* kPiece = "piece";

/// A text the work sends on under tag in pieces of about 64 KiB: what the
/// child holds of it for the send counts toward --memory-limit.
class Piecewise {
public:
    Piecewise(Results& results, const char* tag) : results(results), tag(tag) {}
    std::string text;
    void maybeSend() {
        if (text.size() >= (64u << 10)) send();
    }
    void send() {
        if (text.empty()) return;
        results.send(tag, offline::Fields().put(kPiece, text));
        text.clear();
    }

private:
    Results& results;
    const char* tag;
};

/// Samples as the bytes of a field, and back: the same bits on both sides.
inline std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * sizeof(float), '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

inline std::vector<float> bytesFloats(const std::string& bytes) {
    std::vector<float> values(bytes.size() / sizeof(float));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

} // namespace app
