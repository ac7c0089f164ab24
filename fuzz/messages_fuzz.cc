// Every message decoder over arbitrary bytes: the first byte picks the
// decoder, the rest is its input. Decoding must fail cleanly, never read out
// of bounds, and whatever decodes must encode back to a prefix of the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "node/core/kex/common/frame_io.h"
#include "node/core/kex/common/prepare_messages.h"
#include "node/core/kex/common/worker_info.h"
#include "node/core/kex/primitives/executor_params.h"
#include "support/panic.h"

namespace {

using namespace kex_common;

void check_prefix(std::span<const std::uint8_t> input, const tarno::Output& encoded) {
  if (encoded.size() > input.size() || !std::equal(encoded.begin(), encoded.end(), input.begin()))
    kex::panic("decode then encode is not a prefix of the input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      if (auto h = decode_worker_handshake(in)) {
        tarno::Output out;
        encode_worker_handshake(out, *h);
        check_prefix(in, out);
      }
      break;
    case 1:
      if (auto d = decode_kex_prep_data(in)) check_prefix(in, encode_kex_prep_data(*d));
      break;
    case 2:
      if (auto r = decode_job_reply(in)) check_prefix(in, encode_job_reply(*r));
      break;
    case 3:
      if (auto r = decode_host_reply(in)) check_prefix(in, encode_host_reply(*r));
      break;
    case 4: {
      tarno::SliceInput si(in);
      if (auto p = kex_primitives::decode_executor_params(si)) {
        tarno::Output out;
        encode_executor_params(out, *p);
        check_prefix(in, out);
      }
      break;
    }
    case 5: {
      tarno::SliceInput si(in);
      if (auto e = decode_prepare_error(si)) {
        tarno::Output out;
        encode_prepare_error(out, *e);
        check_prefix(in, out);
      }
      break;
    }
    case 6:
      if (auto body = framed_recv_from_bytes(in)) check_prefix(in.subspan(8), *body);
      break;
  }
  return 0;
}
