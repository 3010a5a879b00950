// A source that goes before it ever described its stream: the session turns
// that into a failed connect with the source's own error, never into a
// connected session without a stream; a connected source that sends no
// description keeps the "connected, no stream" outcome.
#include "core/client/client_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/client/client_session_handler.h"
#include "core/client/result_codes.h"
#include "core/flow/data_source.h"

namespace {

class scripted_source : public data_source {
 public:
  scripted_source(data_source_data_handler* handler, data_status status, data_error error)
      : data_source(handler, "left", 1) {
    m_status = status;
    m_last_error = error;
  }
  int get_type() override { return 99; }
};

struct recording_owner : client_session_handler {
  std::vector<data_error> failures;
  int oks = 0;
  void connect_ok(bool, int) override { ++oks; }
  void connect_failed(data_error reason) override { failures.push_back(reason); }
  void seeked() override {}
  void changed(bool) override {}
};

struct source_left_case {
  data_status status;
  data_error error;
  bool fails;
  data_error reported;
  int public_code;  // what the C connect call returns
};

TEST(client_session_source_left, before_stream_information) {
  const source_left_case cases[] = {
      {data_status_offline, data_error_timeout, true, data_error_timeout, PELK_TIMEOUT},
      {data_status_offline, data_error_none, true, data_error_no_source, PELK_NOT_FOUND},
      {data_status_connecting, data_error_network, true, data_error_network, PELK_NETWORK_ERROR},
      {data_status_reconnecting, data_error_none, true, data_error_no_source, PELK_NOT_FOUND},
      {data_status_connected, data_error_none, false, data_error_none, PELK_OK},
  };
  for (const source_left_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << " error " << c.error);
    worker_thread worker(10, "left test");
    unsigned last_ssrc = 0;
    auto pool = std::make_shared<chunked_buffer_pool>(1452, 64, true);
    recording_owner owner;
    client_session session(nullptr, &owner, worker, last_ssrc, pool, false, 1024, 0, 0, 0, false);
    auto source = std::make_shared<scripted_source>(&session, c.status, c.error);

    ASSERT_TRUE(session.on_data_source_new_info(source, std::nullopt));
    if (c.fails) {
      ASSERT_EQ(owner.failures.size(), 1u);
      EXPECT_EQ(owner.failures[0], c.reported);
      EXPECT_EQ(owner.oks, 0);
      EXPECT_EQ(public_code_from(last_error_from(c.reported).last_error), c.public_code);
    } else {
      EXPECT_TRUE(owner.failures.empty());
      EXPECT_EQ(owner.oks, 1);
    }
    session.disconnect(false, data_error_stopped);
  }
}

}  // namespace
