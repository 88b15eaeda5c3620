#pragma once

#include "dev_peer.hpp"
#include "domain/ids.hpp"
#include "domain/operation_codes.hpp"
#include "model/fixture.hpp"
#include "model/model.hpp"
#include "model/wire.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace tovrin_mcp::dev_peer::model::test {

namespace op = domain::op;
using Bytes = std::vector<std::uint8_t>;
using tovrin_mcp::test::concat;
using tovrin_mcp::test::text_bytes;

inline State fixture_state(std::string_view json) {
  auto state = load_fixture(json);
  if (!state) {
    ADD_FAILURE() << state.error();
    return State{};
  }
  return std::move(*state);
}

inline Request request(std::uint16_t operation, Bytes metadata, Bytes body = {}, std::uint16_t version = 1) {
  Request r;
  r.request_id = 1;
  r.operation = operation;
  r.version = version;
  r.metadata = std::move(metadata);
  r.body = std::move(body);
  return r;
}

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline Bytes repeat(std::uint8_t value, std::size_t n) {
  return Bytes(n, value);
}

inline std::string as_text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

inline domain::TabRef to_ref(const TabId& id) {
  return domain::TabRef{domain::TabToken(id.token), id.number};
}

inline TabId tab_id(std::uint8_t fill, std::uint64_t number) {
  TabId id;
  id.token.fill(fill);
  id.number = number;
  return id;
}

// The 24-byte tab value.
inline Bytes tab_bytes(const TabId& id) {
  Writer w;
  w.bytes(id.token).u64(id.number);
  return w.take();
}

// A success answer's metadata and body; fails the test for anything else.
struct Answer {
  Bytes metadata;
  Bytes body;
};

inline Answer ok(const Reply& reply) {
  EXPECT_EQ(reply.kind, Reply::Kind::Respond);
  EXPECT_EQ(reply.status, 0) << "error code " << reply.error_code;
  return {reply.metadata, reply.body};
}

inline void expect_failure(const Reply& reply, std::uint32_t code) {
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(reply.error_code, code);
}

}  // namespace tovrin_mcp::dev_peer::model::test
