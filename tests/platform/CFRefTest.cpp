// The RAII handle and the reference counts under it, watched on real
// objects through their retain counts.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corefoundation/CFArray.h"
#include "corefoundation/CFBoolean.h"
#include "corefoundation/CFRef.h"

namespace {

using qz::CFRef;

CFIndex count(CFTypeRef cf) { return CFGetRetainCount(cf); }

TEST(CFRefHandle, EachOperationTakesOrGivesExactlyItsReference) {
  CFStringRef raw = CFStringCreateWithCString(nullptr, "watched", kCFStringEncodingUTF8);
  ASSERT_NE(raw, nullptr);
  ASSERT_EQ(count(raw), 1);
  CFRetain(raw);  // the test's own reference keeps the object observable to the end
  {
    auto owner = qz::adopt(raw);  // takes over the +1 of the create
    EXPECT_EQ(count(raw), 2);
    {
      CFRef<CFStringRef> copy = owner;
      EXPECT_EQ(count(raw), 3);
      CFRef<CFStringRef> moved = std::move(copy);
      EXPECT_EQ(count(raw), 3);
      EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): a moved-from handle is empty
      auto borrowed = qz::retain(static_cast<CFStringRef>(raw));
      EXPECT_EQ(count(raw), 4);
      borrowed = moved;  // assigning releases the old, retains the new (same object)
      EXPECT_EQ(count(raw), 4);
      borrowed = nullptr;
      EXPECT_EQ(count(raw), 3);
    }
    EXPECT_EQ(count(raw), 2);
    CFStringRef handedOut = owner.release();
    EXPECT_FALSE(owner);
    EXPECT_EQ(count(raw), 2);  // release() hands the +1 over, it does not drop it
    CFRelease(handedOut);
    EXPECT_EQ(count(raw), 1);
  }
  EXPECT_EQ(count(raw), 1);
  CFRelease(raw);
}

TEST(CFRefHandle, EmptyHandlesAndNullAreHarmless) {
  CFRef<CFStringRef> empty;
  EXPECT_FALSE(empty);
  auto fromNull = qz::retain<CFStringRef>(nullptr);
  EXPECT_FALSE(fromNull);
  CFRef<CFStringRef> copy = empty;
  copy.reset();
  EXPECT_EQ(empty.get(), nullptr);
}

TEST(CFRefHandle, ConstantsAreNeverCountedNorFreed) {
  CFStringRef constant = CFSTR("a constant");
  const CFIndex before = count(constant);
  EXPECT_GT(before, 1000000);
  for (int i = 0; i < 10; ++i) {
    CFRelease(constant);  // more releases than it was ever given
  }
  EXPECT_EQ(count(constant), before);
  EXPECT_EQ(qz::toUTF8(constant), "a constant");
  EXPECT_EQ(CFSTR("a constant"), constant) << "one literal, one constant";
  EXPECT_EQ(QZStringMakeConstant("a constant"), constant);
  CFRelease(kCFBooleanTrue);
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
}

TEST(CFRefHandle, CountsStayExactUnderThreads) {
  auto array = qz::adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(array.get(), CFSTR("x"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&array] {
      for (int i = 0; i < 20000; ++i) {
        CFRef<CFMutableArrayRef> copy = array;
        (void)copy;
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(count(array.get()), 1);
}

TEST(CFRefHandle, CollectionsRetainWhatTheyHoldAndReleaseItWhenFreed) {
  auto element = qz::makeString("element");
  {
    auto array = qz::adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    CFArrayAppendValue(array.get(), element.get());
    CFArrayAppendValue(array.get(), element.get());
    EXPECT_EQ(count(element.get()), 3);
    CFArrayRemoveValueAtIndex(array.get(), 0);
    EXPECT_EQ(count(element.get()), 2);
    auto copy = qz::adopt(CFArrayCreateCopy(nullptr, array.get()));
    EXPECT_EQ(count(element.get()), 3);
  }
  EXPECT_EQ(count(element.get()), 1);
}

}  // namespace
