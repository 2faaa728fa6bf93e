// The CoreFoundation subset: reference counts, arrays and strings.
#include <gtest/gtest.h>

#include <string>

#include "platform/cf/cf_error.h"
#include "platform/cf/cf_object.h"
#include "platform/fsevents.h"
#include "platform/unique_handle.h"

namespace treewatch {
namespace {

CFStringRef make(const char* text) {
  return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}

TEST(CFObject, RetainAndReleaseCount) {
  CFStringRef s = make("x");
  EXPECT_EQ(retain_count(s), 1);
  EXPECT_EQ(CFRetain(s), s);
  EXPECT_EQ(retain_count(s), 2);
  CFRelease(s);
  EXPECT_EQ(retain_count(s), 1);
  CFRelease(s);
}

TEST(CFArray, TypeCallbacksRetainWhatIsAddedAndReleaseWhatIsRemoved) {
  UniqueCF<CFMutableArrayRef> array(
      CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  UniqueCF<CFStringRef> a(make("a"));
  UniqueCF<CFStringRef> b(make("b"));
  CFArrayAppendValue(array.get(), a.get());
  CFArrayAppendValue(array.get(), b.get());
  CFArrayAppendValue(array.get(), a.get());
  EXPECT_EQ(retain_count(a.get()), 3);
  EXPECT_EQ(retain_count(b.get()), 2);
  EXPECT_EQ(CFArrayGetCount(array.get()), 3);
  EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 0), a.get());
  EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 1), b.get());
  EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 2), a.get());

  CFArrayRemoveValueAtIndex(array.get(), 1);
  EXPECT_EQ(retain_count(b.get()), 1);
  EXPECT_EQ(CFArrayGetCount(array.get()), 2);
  EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 1), a.get());

  // Releasing the array releases what it still holds.
  array.reset();
  EXPECT_EQ(retain_count(a.get()), 1);
}

TEST(CFArray, OutOfRangeIndicesChangeNothing) {
  UniqueCF<CFMutableArrayRef> array(
      CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  UniqueCF<CFStringRef> a(make("a"));
  CFArrayAppendValue(array.get(), a.get());
  CFArrayRemoveValueAtIndex(array.get(), 1);
  CFArrayRemoveValueAtIndex(array.get(), -1);
  EXPECT_EQ(CFArrayGetCount(array.get()), 1);
  EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 1), nullptr);
  EXPECT_EQ(retain_count(a.get()), 2);
}

TEST(CFArray, NoCallbacksLeaveCountsAlone) {
  UniqueCF<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, nullptr));
  UniqueCF<CFStringRef> a(make("a"));
  CFArrayAppendValue(array.get(), a.get());
  EXPECT_EQ(retain_count(a.get()), 1);
  CFArrayRemoveValueAtIndex(array.get(), 0);
  EXPECT_EQ(retain_count(a.get()), 1);
}

TEST(CFString, CreateAndRead) {
  UniqueCF<CFStringRef> s(make("/tmp/caf\xC3\xA9"));
  ASSERT_TRUE(s);
  // Length counts UTF-16 units: "é" is one.
  EXPECT_EQ(CFStringGetLength(s.get()), 9);
  char buffer[64];
  ASSERT_TRUE(CFStringGetCString(s.get(), buffer, sizeof buffer,
                                 kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "/tmp/caf\xC3\xA9");
  // Too small a buffer (no room for the NUL) fails.
  EXPECT_FALSE(CFStringGetCString(s.get(), buffer, 10, kCFStringEncodingUTF8));
  EXPECT_GE(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s.get()),
                                              kCFStringEncodingUTF8),
            10);
}

TEST(CFString, SupplementaryCharacterIsTwoUnits) {
  UniqueCF<CFStringRef> s(make("\xF0\x9F\x98\x80"));  // U+1F600
  EXPECT_EQ(CFStringGetLength(s.get()), 2);
}

TEST(CFString, InvalidUtf8MakesNoString) {
  EXPECT_EQ(make("\xC3"), nullptr);
  EXPECT_EQ(make("\xC0\xAF"), nullptr);      // overlong "/"
  EXPECT_EQ(make("\xED\xA0\x80"), nullptr);  // a surrogate
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "x", 0x0600), nullptr);
}

struct CompareCase {
  const char* name;
  const char* a;
  const char* b;
  CFStringCompareFlags options;
  CFComparisonResult want;
};

class Compare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(Compare, ByFoldedCodePoints) {
  const CompareCase& c = GetParam();
  UniqueCF<CFStringRef> a(make(c.a));
  UniqueCF<CFStringRef> b(make(c.b));
  EXPECT_EQ(CFStringCompare(a.get(), b.get(), c.options), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, Compare,
    ::testing::Values(
        CompareCase{"equal", "/w/a", "/w/a", 0, kCFCompareEqualTo},
        CompareCase{"ascii_case_sensitive", "/W/A", "/w/a", 0,
                    kCFCompareLessThan},
        CompareCase{"ascii_case_insensitive", "/W/A", "/w/a",
                    kCFCompareCaseInsensitive, kCFCompareEqualTo},
        CompareCase{"e_acute", "/\xC3\x89t\xC3\xA9", "/\xC3\xA9T\xC3\x89",
                    kCFCompareCaseInsensitive, kCFCompareEqualTo},
        CompareCase{"sigma", "\xCE\xA3", "\xCF\x83", kCFCompareCaseInsensitive,
                    kCFCompareEqualTo},
        CompareCase{"final_sigma", "\xCF\x82", "\xCF\x83",
                    kCFCompareCaseInsensitive, kCFCompareEqualTo},
        CompareCase{"sigma_case_sensitive", "\xCE\xA3", "\xCF\x83", 0,
                    kCFCompareLessThan},
        CompareCase{"shorter_first", "/w", "/w/a", kCFCompareCaseInsensitive,
                    kCFCompareLessThan},
        CompareCase{"longer_last", "/W/A", "/w", kCFCompareCaseInsensitive,
                    kCFCompareGreaterThan},
        CompareCase{"different_letters", "/w/a", "/w/b",
                    kCFCompareCaseInsensitive, kCFCompareLessThan}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CFError, HoldsCodeAndDescription) {
  CFErrorRef error = make_cf_error(2, "no such file");
  EXPECT_EQ(cf_error_code(error), 2);
  EXPECT_EQ(cf_error_description(error), "no such file");
  EXPECT_EQ(retain_count(error), 1);
  CFRelease(error);
}

}  // namespace
}  // namespace treewatch
