/*
 * Holds one hand-written encoding of every frame kind, each paired with the decoder direction that
 * accepts it and the Frame value it must decode to. golden_frames() builds the table afresh on
 * each call, so a caller may move frames out of it. In each hex string the fixed header comes
 * first and the payload fields follow after a bar, with bars and spaces marking field boundaries.
 * Each seq<N>(b) field in a frame value appears in the hex as N bytes counting up from b.
 */
#pragma once

// Byte vectors of one frame of every kind, written by hand from the layout
// tables (header: magic, version, kind, request id, payload length; then the
// payload fields in table order), with the frame each one must decode to.

#include "bytes.hpp"
#include "ipc/v7/frame.hpp"

#include <string_view>
#include <vector>

namespace tovrin_mcp::ipc::test {

// One table entry: a name for test messages, the hex of one whole frame, and the value it decodes
// to.
struct Golden {
  std::string_view name;
  v7::FrameDirection direction;  // the decoder direction that accepts it
  // Header and payload as written, with bars and spaces separating fields so each one can be
  // checked against the layout tables.
  std::string_view hex;
  v7::Frame frame;
};

// The payload length in each header matches the fields. Hello's 00000050 is 80 = 16 + 32 + 32.
// ConnectionReady's 00000030 is 48: 16 + 4 + 2 + 2 for the fixed fields, plus three 8-byte
// entries.
inline std::vector<Golden> golden_frames() {
  using namespace v7;
  constexpr auto B2C = FrameDirection::BrowserToClient;
  constexpr auto C2B = FrameDirection::ClientToBrowser;
  // Request-scoped frames repeat their request id in the header: RequestStart's 00000007 matches
  // its first field, 7. The handshake frames carry zero there. The two WindowUpdate entries share
  // kind 000d and differ only in their first payload byte, the direction they carry and the
  // request id.
  return {
      {"Hello", B2C,
       "544d4350 0007 0001 00000000 00000050 | 000102030405060708090a0b0c0d0e0f"
       " | a0a1a2a3a4a5a6a7a8a9aaabacadaeaf b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
       " | c0c1c2c3c4c5c6c7c8c9cacbcccdcecf d0d1d2d3d4d5d6d7d8d9dadbdcdddedf",
       Hello{seq<16>(0x00), seq<32>(0xa0), seq<32>(0xc0)}},
      {"ClientProof", C2B,
       "544d4350 0007 0002 00000000 00000080 | 101112131415161718191a1b1c1d1e1f"
       " | 202122232425262728292a2b2c2d2e2f 303132333435363738393a3b3c3d3e3f"
       " | 404142434445464748494a4b4c4d4e4f"
       " | 808182838485868788898a8b8c8d8e8f 909192939495969798999a9b9c9d9e9f"
       "   a0a1a2a3a4a5a6a7a8a9aaabacadaeaf b0b1b2b3b4b5b6b7b8b9babbbcbdbebf",
       ClientProof{seq<16>(0x10), seq<32>(0x20), seq<16>(0x40), seq<64>(0x80)}},
      {"PairingPending", B2C, "544d4350 0007 0003 00000000 00000010 | e0e1e2e3e4e5e6e7e8e9eaebecedeeef",
       PairingPending{seq<16>(0xe0)}},
      {"ConnectionReady", B2C,
       "544d4350 0007 0004 00000000 00000030 | 505152535455565758595a5b5c5d5e5f | 0000003f | 0020 | 0003"
       " | 0001 0001 00000004 | 0002 0001 00000004 | 0003 0002 00000002",
       ConnectionReady{seq<16>(0x50), 0x3f, 32, {{1, 1, 4}, {2, 1, 4}, {3, 2, 2}}}},
      {"AuthenticationError", B2C, "544d4350 0007 0005 00000000 00000004 | 00000003", AuthenticationError{3}},
      {"RequestStart", C2B,
       "544d4350 0007 0006 00000007 0000001b | 0223 0001 0000 0000 00003a98 00000003 0000000000001000 | "
       "616263",
       RequestStart{7, 0x223, 1, false, 15000, 4096, {'a', 'b', 'c'}}},
      {"RequestData", C2B, "544d4350 0007 0007 00000007 0000000c | 00000002 00000000 | deadbeef",
       RequestData{7, 2, {0xde, 0xad, 0xbe, 0xef}}},
      {"RequestEnd", C2B,
       "544d4350 0007 0008 00000007 00000030 | 00000003 00000000 0000000000001000"
       " | 606162636465666768696a6b6c6d6e6f 707172737475767778797a7b7c7d7e7f",
       RequestEnd{7, 3, 4096, seq<32>(0x60)}},
      {"ResponseStart", B2C,
       "544d4350 0007 0009 00000009 0000001a | 0000 0001 0201 0001 00000000 00000002 0000000000000000 | 7b7d",
       ResponseStart{9, 0, true, 0x201, 1, 0, 0, {'{', '}'}}},
      {"ResponseData", B2C, "544d4350 0007 000a 00000009 00000009 | 00000000 00000000 | ff",
       ResponseData{9, 0, {0xff}}},
      {"ResponseEnd", B2C,
       "544d4350 0007 000b 00000009 00000038 | 0001 0000 00000016 00000001 00000000 0000000000000001"
       " | 808182838485868788898a8b8c8d8e8f 909192939495969798999a9b9c9d9e9f",
       ResponseEnd{9, 1, 22, 1, 1, seq<32>(0x80)}},
      {"Cancel", B2C, "544d4350 0007 000c 0000000c 00000008 | 0002 0000 00000000", Cancel{12, 2}},
      {"WindowUpdate", B2C, "544d4350 0007 000d 00000000 00000008 | 00 000000 00010000",
       WindowUpdate{0, B2C, 0x10000}},
      {"ClientWindowUpdate", C2B, "544d4350 0007 000d 00000007 00000008 | 01 000000 00008000",
       WindowUpdate{7, C2B, 0x8000}},
  };
}

}  // namespace tovrin_mcp::ipc::test
