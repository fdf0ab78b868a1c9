#include "core/webdav/property_store.hpp"

#include <gtest/gtest.h>

namespace core::webdav {
namespace {

PropertyChange set(std::string local, std::string xml) {
  return {false, {"urn:t", std::move(local), std::move(xml)}};
}

std::vector<std::string> names(const std::vector<DeadProperty>& props) {
  std::vector<std::string> out;
  for (const auto& p : props) out.push_back(p.local + "=" + p.xml);
  return out;
}

TEST(PropertyStore, TreeOperationsStopAtSiblingsWithTheSamePrefix) {
  PropertyStore s;
  for (const char* p : {"/a", "/a/b", "/a-b", "/ab"}) ASSERT_TRUE(s.apply(p, {set("k", p)}));

  s.copyTree("/a", "/c");
  EXPECT_EQ(names(s.get("/c/b")), std::vector<std::string>{"k=/a/b"});
  EXPECT_TRUE(s.get("/c-b").empty());

  s.moveTree("/a", "/m");
  EXPECT_TRUE(s.get("/a").empty());
  EXPECT_TRUE(s.get("/a/b").empty());
  EXPECT_EQ(names(s.get("/m")), std::vector<std::string>{"k=/a"});
  EXPECT_EQ(names(s.get("/a-b")), std::vector<std::string>{"k=/a-b"});

  s.removeTree("/m");
  EXPECT_TRUE(s.get("/m/b").empty());
  EXPECT_EQ(names(s.get("/ab")), std::vector<std::string>{"k=/ab"});
}

TEST(PropertyStore, ChangesApplyInOrderAndAllOrNothing) {
  PropertyStore s;
  ASSERT_TRUE(s.apply("/f", {set("x", "1"), set("y", "2"), {true, {"urn:t", "x", ""}},
                             set("y", "3")}));
  EXPECT_EQ(names(s.get("/f")), std::vector<std::string>{"y=3"});

  const std::string big(PropertyStore::kMaxBytes / 2 + 1, 'v');
  ASSERT_TRUE(s.apply("/g", {set("big", big)}));
  const size_t used = s.bytes();
  EXPECT_FALSE(s.apply("/h", {set("small", "1"), set("big", big)}));
  EXPECT_TRUE(s.get("/h").empty());
  EXPECT_EQ(s.bytes(), used);
  // Shrinking is always allowed.
  EXPECT_TRUE(s.apply("/g", {set("big", "tiny")}));
  EXPECT_LT(s.bytes(), used);
}

}  // namespace
}  // namespace core::webdav
