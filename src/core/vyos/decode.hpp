// Decoding a VyOS API answer (its HTTP status and body) into the envelope of
// response.hpp or an error, with the layout of the buffer that the transport
// reads an answer into so that the text decoder can work in place.
//
// Internal to core/vyos: the client and its transport use it, and the tests
// and the decoding benchmark call the decoders directly. The functions keep
// no state and may be called from any thread; they never log. Only
// decode.cpp knows simdjson.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/vyos/response.hpp"

namespace qb {

// Answers are read into a buffer that starts with this many blank bytes (JSON
// white space) and ends with kAnswerSlack bytes to spare: the slack lets
// simdjson read past the end, and the lead lets a long text be unescaped in
// place, its output always at least this far behind its input, a distance
// no unescaping step of simdjson writes past.
constexpr size_t kAnswerLead = 256;
// simdjson's padding; decode.cpp checks that it is enough.
constexpr size_t kAnswerSlack = 64;

// Turns an HTTP answer (status and whole body) into an envelope or an error.
RouterReply<vyosResponse> decodeVyOS(long status, std::string_view body);
// The same for a body read into buffer after lead blank bytes; the buffer may
// be consumed (a long text is unescaped in place and moved out).
RouterReply<vyosResponse> decodeAnswer(long status, std::string& buffer, size_t lead);
// The general decoder, which builds a tree of the whole answer. decodeVyOS
// gives the same for every answer; it only reads texts faster.
RouterReply<vyosResponse> decodeVyOSTree(long status, std::string_view body);

// The name of a JSON value's type as a decoding error names it ("bool",
// "string", "array", "object", "null", "number").
const char* jsonTypeName(const json& v);

}  // namespace qb
