// The network source's seeks on a fake link: the request moves the ssrc
// and the expected sequence, and the server's seek reply either names where
// the stream resumes or refuses the seek, which ends the source.

#include <gtest/gtest.h>

#include "core/network/keepalive_messages.h"
#include "core/network/protocol_errors.h"
#include "core/network/stream_info_messages.h"
#include "tests/core/flow/network_source_rig.h"
#include "tests/support/log_capture.h"

namespace {

using namespace pelk_test;

// A seek reply with its result; with result 0 a file-download block naming
// the sequence the server resumes at follows.
bytes seek_reply_of(uint32_t result, uint32_t resume_seq) {
  seek_reply reply;
  reply.header.result = result;
  if (result != PROTOCOL_OK) return written(reply);
  reply.flags = kFileDownloadFollows;
  bytes r = written(reply);
  file_download_info fd;
  fd.resume_seq = resume_seq;
  const bytes block = written(fd);
  r.insert(r.end(), block.begin(), block.end());
  return r;
}

}  // namespace

TEST(network_source, new_seek_by_byte_offset_sets_the_expected_sequence) {
  source_rig rig;
  rig.init();
  rig.start();
  rig.send_message(source_update(true, 0));
  const unsigned ssrc = rig.source->get_ssrc();
  EXPECT_TRUE(rig.source->seek(pelk::seek_byte_offset, 1316 * 300));
  EXPECT_EQ(rig.source->seek_sequence(), 300);
  EXPECT_EQ(rig.source->get_ssrc(), ssrc + 1);
  EXPECT_EQ(rig.link->get_ssrc(), ssrc + 1);
  // A seek reply naming where the server resumes moves the expected packet.
  rig.reply_to(205, seek_reply_of(PROTOCOL_OK, 420));
  EXPECT_EQ(rig.source->seek_sequence(), 420);
}

// A seek the server accepts goes on at the sequence it names; one it
// refuses (a percentage of a stream whose length it does not know) ends the
// source at once with "Not Supported" and a line that says so, where it used
// to wait on a stream that had moved to a new ssrc and never came.
TEST(network_source, seek_reply_result_decides_whether_the_source_goes_on) {
  struct reply_case {
    const char* name;
    uint32_t result;
    int fatal;
    data_error error;
    int seek_sequence;
  };
  const reply_case kCases[] = {
      {"accepted", PROTOCOL_OK, 0, data_error_none, 420},
      {"refused as not supported", PROTOCOL_NOT_SUPPORTED_ERROR, 1, data_error_not_supported, -1},
      {"refused otherwise", PROTOCOL_ERROR, 1, data_error_not_supported, -1},
  };
  for (const reply_case& c : kCases) {
    SCOPED_TRACE(c.name);
    log_capture logs;
    source_rig rig;
    rig.init();
    rig.start();
    rig.send_message(source_update(true, 0));
    ASSERT_TRUE(rig.source->seek(pelk::seek_percent, 5000));
    rig.reply_to(205, seek_reply_of(c.result, 420));
    EXPECT_EQ(rig.status.fatal, c.fatal);
    EXPECT_EQ(rig.status.last_error, c.error);
    EXPECT_EQ(rig.source->seek_sequence(), c.seek_sequence);
    EXPECT_EQ(logs.count("network_source::on_Tarn_reply V2_SEEK - the server refused the seek"), c.fatal ? 1u : 0u);
    if (c.fatal) {
      EXPECT_EQ(logs.count(to_string(static_cast<PROTOCOL_ERRORS>(c.result))), 1u) << "the result by name";
    }
  }
}
