/*
 * Checks the platform's small value types by building each one and comparing what it reports back.
 * Shared byte buffers are tested for adopting or copying memory and freeing it when the last
 * reference goes. Numbers are tested for keeping their kind, converting like a C++ cast and
 * comparing by value. Dictionaries are tested for being built once and compared by entry, and
 * errors for carrying domain, code and text. Weak delegates are tested for sending only selectors
 * their live object answers, and object locks for being retaken by their holder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/dictionary.h"
#include "platform/error.h"
#include "platform/number.h"
#include "platform/object_lock.h"
#include "platform/shared_data.h"
#include "platform/weak_delegate.h"

namespace platform {
namespace {

// Counts calls to count_free; the test zeroes it before adopting so the count reflects only that
// buffer.
int g_freed = 0;
void count_free(uint8_t* p) {
  ++g_freed;
  std::free(p);
}

TEST(SharedData, AdoptsWithoutCopyAndFreesWithTheLastReference) {
  auto* raw = static_cast<uint8_t*>(std::malloc(4));
  raw[0] = 7;
  g_freed = 0;
  data_ref d = shared_data::adopt(raw, 4, &count_free);
  EXPECT_EQ(d->bytes(), raw);
  // The adopted bytes are freed only when `second`, the last reference, is reset, so the count
  // stays 0 after `d` goes.
  data_ref second = d;
  d.reset();
  EXPECT_EQ(g_freed, 0);
  second.reset();
  EXPECT_EQ(g_freed, 1);

  const uint8_t src[3] = {1, 2, 3};
  data_ref c = shared_data::copy(src, 3);
  EXPECT_NE(c->bytes(), src);
  EXPECT_TRUE(c->equals(*shared_data::copy(std::span<const uint8_t>(src))));
  EXPECT_FALSE(c->equals(*shared_data::copy(src, 2)));
  // A copy of null with length 0 still yields a data object of size 0, since `->size()` is called
  // on it.
  EXPECT_EQ(shared_data::copy(nullptr, 0)->size(), 0u);
}

TEST(Number, KeepsItsTypeAndConvertsLikeACast) {
  EXPECT_EQ(number::of_int8(-3)->type(), number::kind::int8);
  EXPECT_EQ(number::of_int8(-3)->int64_value(), -3);
  // 4000000000 is above INT32_MAX, so int32_value wraps exactly as the static_cast in the
  // expectation does.
  EXPECT_EQ(number::of_uint32(4000000000u)->int32_value(), static_cast<int32_t>(4000000000u));
  EXPECT_EQ(number::of_uint32(4000000000u)->uint64_value(), 4000000000u);
  // Float to integer truncates toward zero: 29.97 gives 29.
  EXPECT_EQ(number::of_float(29.97f)->int32_value(), 29);
  EXPECT_FLOAT_EQ(number::of_float(29.97f)->float_value(), 29.97f);
  EXPECT_EQ(number::of_int64(-1)->uint64_value(), UINT64_MAX);
  EXPECT_TRUE(number::of_bool(true)->bool_value());

  struct Eq {
    number_ref a, b;
    bool equal;
  };
  // Equality goes by value across kinds, not bits: int64 -1 and uint64 UINT64_MAX share a bit
  // pattern yet compare unequal.
  const Eq kEq[] = {
      {number::of_int32(5), number::of_uint64(5), true},
      {number::of_int64(-1), number::of_uint64(UINT64_MAX), false},
      {number::of_float(2.5f), number::of_double(2.5), true},
      {number::of_int32(2), number::of_double(2.5), false},
      {number::of_uint32(7), number::of_uint64(7), true},
  };
  for (const auto& c : kEq) EXPECT_EQ(c.a->equals(*c.b), c.equal) << c.a->to_string() << " " << c.b->to_string();
}

TEST(Dictionary, HoldsTypedValuesAndIsSharedOnceBuilt) {
  const uint8_t sps[2] = {0x67, 0x42};
  dictionary::builder b;
  b.set("codec", number::of_int32(1)).set("sps", shared_data::copy(sps, 2)).set("name", std::string("x"));
  // Setting a null ref adds no entry, which is why the size is 3 and "absent" is missing.
  b.set("absent", number_ref());
  dictionary_ref d = b.build();
  EXPECT_EQ(d->size(), 3u);
  EXPECT_FALSE(d->contains("absent"));
  EXPECT_EQ(d->number_for("codec")->int32_value(), 1);
  EXPECT_EQ(d->data_for("sps")->size(), 2u);
  EXPECT_EQ(*d->text_for("name"), "x");
  EXPECT_EQ(d->number_for("sps"), nullptr);  // another type
  EXPECT_EQ(d->data_for("missing"), nullptr);
  // build hands over the entries and leaves the builder empty.
  EXPECT_EQ(b.build()->size(), 0u);  // the builder was emptied

  dictionary::builder same;
  same.set("codec", number::of_uint64(1)).set("sps", shared_data::copy(sps, 2)).set("name", std::string("x"));
  // "codec" holds uint64 1 here against int32 1, so dictionary equality relies on number equality.
  EXPECT_TRUE(d->equals(*same.build()));
  dictionary::builder other;
  other.set("codec", number::of_int32(1)).set("sps", shared_data::copy(sps, 1)).set("name", std::string("x"));
  EXPECT_FALSE(d->equals(*other.build()));
}

TEST(Error, CarriesDomainCodeAndDescription) {
  error_ref e = error::make("Connection Error", -2, "Time out");
  EXPECT_EQ(e->domain(), "Connection Error");
  EXPECT_EQ(e->code(), -2);
  EXPECT_EQ(e->localized_description(), "Time out");
}

class test_protocol : public responder {
 public:
  virtual void ping(int v) = 0;
};

class partial_delegate : public test_protocol {
 public:
  // Answers every selector except "pong:", so a send naming it is skipped.
  bool responds_to(std::string_view selector) const override { return selector != "pong:"; }
  void ping(int v) override { last = v; }
  int last = 0;
};

TEST(WeakDelegate, SendsOnlyWhatTheDelegateAnswersWhileItLives) {
  auto d = std::make_shared<partial_delegate>();
  weak_delegate<test_protocol> w(d);
  EXPECT_TRUE(w.send("ping:", [](test_protocol& p) { p.ping(3); }));
  EXPECT_EQ(d->last, 3);
  EXPECT_FALSE(w.responds("pong:"));
  EXPECT_FALSE(w.send("pong:", [](test_protocol& p) { p.ping(4); }));
  EXPECT_EQ(d->last, 3);
  d.reset();
  EXPECT_FALSE(w.responds("ping:"));
  EXPECT_FALSE(w.send("ping:", [](test_protocol& p) { p.ping(5); }));
  weak_delegate<test_protocol> none;
  EXPECT_FALSE(none.send("ping:", [](test_protocol& p) { p.ping(6); }));
}

TEST(ObjectLock, IsRecursiveOnOneThread) {
  object_lock lock;
  object_lock::scope outer(lock);
  // Succeeds because the scope's holder is the same thread; the unlock balances this extra take so
  // `outer` alone releases.
  EXPECT_TRUE(lock.try_lock());  // the holder takes it again
  lock.unlock();
}

}  // namespace
}  // namespace platform
