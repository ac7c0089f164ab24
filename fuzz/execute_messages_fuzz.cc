// Every execution-message decoder over arbitrary bytes: the first byte picks
// the decoder, the rest is its input. Decoding must fail cleanly, never read
// out of bounds, and whatever decodes must encode back to a prefix of the
// input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "node/core/kex/runling/execute_messages.h"
#include "support/panic.h"

namespace {

using namespace kex_runling;

void check_prefix(std::span<const std::uint8_t> input, const tarno::Output& encoded) {
  if (encoded.size() > input.size() || !std::equal(encoded.begin(), encoded.end(), input.begin()))
    kex::panic("decode then encode is not a prefix of the input");
}

// The decoders that read from a cursor, checked the same way.
template <class Decode, class Encode>
void check_cursor_decoder(std::span<const std::uint8_t> in, Decode&& decode, Encode&& encode) {
  tarno::SliceInput si(in);
  if (auto v = decode(si)) {
    tarno::Output out;
    encode(out, *v);
    check_prefix(in, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      if (auto h = decode_handshake(in)) check_prefix(in, encode_handshake(*h));
      break;
    case 1:
      if (auto r = decode_execute_response(in)) {
        check_prefix(in, encode_execute_response(*r));
        (void)debug(*r);
      }
      break;
    case 2:
      if (auto r = decode_execute_job_reply(in)) {
        check_prefix(in, encode_execute_job_reply(*r));
        (void)debug(*r);
      }
      break;
    case 3:
      check_cursor_decoder(in, decode_validation_result, [](tarno::Output& out, const ValidationResult& v) {
        encode_validation_result(out, v);
        // The reply encoders reserve this much once; it must cover the bytes.
        if (encoded_size_hint(v) < out.size()) kex::panic("size hint below the encoded size");
      });
      break;
    case 4:
      check_cursor_decoder(in, decode_internal_failure, encode_internal_failure);
      break;
    case 5:
      check_cursor_decoder(in, decode_execute_job_response, encode_execute_job_response);
      break;
    case 6:
      check_cursor_decoder(in, decode_job_error, [](tarno::Output& out, const JobError& e) {
        encode_job_error(out, e);
        (void)display(e);
      });
      break;
  }
  return 0;
}
