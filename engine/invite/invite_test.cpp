/*
 * Holds the link and reply code formats to fixed texts in both directions. Valid values are
 * written, compared with a literal and parsed back; damaged texts must fail with an exact message.
 * Links from other writers, with keys in a different order or an upper-case scheme, are covered
 * apart, because the formatting functions do not produce them.
 */
#include "engine/invite/invite.h"

#include <gtest/gtest.h>

#include "engine/invite/constants.h"

namespace kestrune::invite {
namespace {

// A node id of 64 hex digits; tests cut it to 16 or 15 characters to stand on either side of the
// shortest accepted length.
const std::string kNode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Has the form of an issued token, 32 lower-case hex digits, and is distinctive enough to search
// for in error texts.
const std::string kToken = "5ec7e75ec7e75ec7e75ec7e75ec7e75e";

// The literals are spelled out again on purpose: an edited constant would still agree with itself,
// but nodes running the old and the new text could no longer meet.
TEST(Invite, FixedTextsNeverChange) {
  EXPECT_EQ(kScheme, "lirso");
  EXPECT_EQ(kReplyScheme, "lirso-reply");
  EXPECT_EQ(kMeetLabel, "lirso-meet-v1");
  EXPECT_EQ(kMeetLabel.size(), 13u);
  EXPECT_EQ(kPunchLabel, "lirso-punch-token-1");
  EXPECT_EQ(kPunchLabel.size(), 19u);
  EXPECT_EQ(kIssuedFile, "invites.json");
}

TEST(Invite, LinksRoundTrip) {
  // Path and query escape differently. A space becomes %20 in the library name but + in the token,
  // and a colon stays plain in the path but turns into %3A in the query. An IPv6 host gains its
  // brackets in the link and loses them again in the parsed Host.
  struct Case {
    Invite in;
    std::string link;
  } cases[] = {
      {{"10.0.0.5", 7000, "corvale", kNode, "", "", {}}, "lirso://10.0.0.5:7000/corvale#" + kNode},
      {{"::1", 65535, "lib", kNode, "", "", {}}, "lirso://[::1]:65535/lib#" + kNode},
      {{"h", 1, "my lib", kNode, "", "", {}}, "lirso://h:1/my%20lib#" + kNode},
      {{"h", 1, "a.b9", kNode, "", "", {}}, "lirso://h:1/a.b9#" + kNode},
      {{"h", 1, "x:&=+$@-_.~", kNode, "", "", {}}, "lirso://h:1/x:&=+$@-_.~#" + kNode},
      {{"h", 1, "é,;?#!", kNode, "", "", {}}, "lirso://h:1/%C3%A9%2C%3B%3F%23%21#" + kNode},
      // Decoded once: these are names of their own, not "aA" and a broken escape.
      {{"h", 1, "a%41", kNode, "", "", {}}, "lirso://h:1/a%2541#" + kNode},
      {{"h", 1, "100%", kNode, "", "", {}}, "lirso://h:1/100%25#" + kNode},
      {{"example.org", 7000, "lib", kNode, "1.2.3.4:5", kToken, {"10.0.0.1:6881", "[::1]:6882"}},
       "lirso://example.org:7000/lib?dht=10.0.0.1%3A6881%2C%5B%3A%3A1%5D%3A6882&inv=" + kToken +
           "&udp=1.2.3.4%3A5#" + kNode},
      {{"h", 1, "lib", kNode, "[::1]:9", "", {}}, "lirso://h:1/lib?udp=%5B%3A%3A1%5D%3A9#" + kNode},
      {{"h", 1, "lib", kNode, "", "a b", {}}, "lirso://h:1/lib?inv=a+b#" + kNode},
  };
  for (const Case& c : cases) {
    const std::string link = FormatMeet(c.in.Host, c.in.Port, c.in.Library, c.in.NodeID, c.in.UDP, c.in.Secret, c.in.DHT);
    EXPECT_EQ(link, c.link);
    // The added blanks and newline stand for a carelessly pasted link, which has to parse the
    // same.
    auto back = Parse("  " + link + "\n");
    // Stops the test on failure, since the lines below read the parsed value.
    ASSERT_TRUE(back) << link << ": " << back.error().Text();
    EXPECT_EQ(back->Host, c.in.Host) << link;
    EXPECT_EQ(back->Port, c.in.Port) << link;
    EXPECT_EQ(back->Library, c.in.Library) << link;
    EXPECT_EQ(back->NodeID, c.in.NodeID) << link;
    EXPECT_EQ(back->UDP, c.in.UDP) << link;
    EXPECT_EQ(back->Secret, c.in.Secret) << link;
    EXPECT_EQ(back->DHT, c.in.DHT) << link;
  }
  // With no query values, the link must not carry a stray question mark.
  EXPECT_EQ(Format("h", 2, "lib", kNode), "lirso://h:2/lib#" + kNode);
}

TEST(Invite, ParseAcceptsWhatOtherWritersMayWrite) {
  // Exactly the shortest node id that Parse accepts.
  const std::string node16 = kNode.substr(0, 16);
  auto upper = Parse("LIRSO://h:1/lib#" + node16);
  ASSERT_TRUE(upper) << upper.error().Text();
  EXPECT_EQ(upper->NodeID, node16);
  // Keys in another order, repeated keys (the first counts), unknown keys.
  auto any = Parse("lirso://h:1/lib?udp=1.2.3.4:5&x=y&inv=" + kToken + "&inv=other&dht=a:1#" + kNode);
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_EQ(any->UDP, "1.2.3.4:5");
  EXPECT_EQ(any->Secret, kToken);
  // One contact without a comma gives a list of one.
  EXPECT_EQ(any->DHT, std::vector<std::string>{"a:1"});
}

// The messages also show which check comes first. Port "x" is refused while the URL is split,
// whereas "0", "65536" and an empty port get through that step and fail the range check. An empty
// piece in the contact list is an error in the middle ("a:1,,b:2") as well as at the end ("a:1,").
TEST(Invite, ParseFailures) {
  const std::string q = "?inv=" + kToken;  // no failure text may show the token
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"http://h:1/lib" + q + "#" + kNode, "not a lirso:// link"},
      {"lirso-reply://h:1/lib" + q + "#" + kNode, "not a lirso:// link"},
      {"h:1/lib" + q + "#" + kNode, "not a lirso:// link"},
      {"", "not a lirso:// link"},
      {"lirso://h:1/a%zz" + q + "#" + kNode, "parse link: invalid URL escape \"%zz\""},
      {"lirso://h:1/lib\x01" + q + "#" + kNode, "parse link: invalid control character in URL"},
      {"lirso://h:x/lib" + q + "#" + kNode, "parse link: invalid port \":x\" after host"},
      {"lirso://h/lib" + q + "#" + kNode, "the link has no host:port: address h: missing port in address"},
      {"lirso://::1:5/lib" + q + "#" + kNode, "the link has no host:port: address ::1:5: too many colons in address"},
      {"lirso://h:0/lib" + q + "#" + kNode, "bad port \"0\""},
      {"lirso://h:65536/lib" + q + "#" + kNode, "bad port \"65536\""},
      {"lirso://h:/lib" + q + "#" + kNode, "bad port \"\""},
      {"lirso://h:1/a/b" + q + "#" + kNode, "the link names no library"},
      {"lirso://h:1/a%2Fb" + q + "#" + kNode, "the link names no library"},
      {"lirso://h:1/" + q + "#" + kNode, "the link names no library"},
      {"lirso://h:1" + q + "#" + kNode, "the link names no library"},
      {"lirso://h:1/lib" + q + "#" + kNode.substr(0, 15), "the link carries no node id"},
      {"lirso://h:1/lib" + q + "&udp=nohost#" + kNode,
       "the link's udp mapping is not host:port: address nohost: missing port in address"},
      {"lirso://h:1/lib" + q + "&dht=a:1,,b:2#" + kNode, "the link's dht contact \"\" is not host:port"},
      {"lirso://h:1/lib" + q + "&dht=a:1,#" + kNode, "the link's dht contact \"\" is not host:port"},
      {"lirso://h:1/lib" + q + "&dht=a:1,b#" + kNode, "the link's dht contact \"b\" is not host:port"},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.err) << c.text;
    // Holds for failures raised inside the URL parser too, whose text is passed on behind "parse
    // link:".
    EXPECT_EQ(r.error().Text().find(kToken), std::string::npos);
  }
}

TEST(Invite, ReplyCodesRoundTripAndFail) {
  // The two tokens are the ends of the 32-bit range. Zero is a valid token, so a missing one has
  // to be an error and cannot be read as 0. The second mapping checks that IPv6 brackets survive
  // in Addr.
  for (auto [udp, token] : {std::pair<std::string, sync::PunchToken>{"1.2.3.4:5", 4294967295u},
                            {"[2001:db8::1]:47800", 0u}}) {
    const std::string code = FormatReply(udp, kNode, token);
    EXPECT_EQ(code, "lirso-reply://" + udp + "/" + kNode + "#" + std::to_string(token));
    auto r = ParseReply(" " + code + " ");
    ASSERT_TRUE(r) << code << ": " << r.error().Text();
    EXPECT_EQ(r->Addr, udp);
    EXPECT_EQ(r->NodeID, kNode);
    EXPECT_EQ(r->Token, token);
  }
  // 4294967296 is one more than the largest token. Signs and trailing letters are refused even
  // where the digits alone would do. The "%zz" case fails in the URL parser, before its short node
  // id is looked at.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"lirso://1.2.3.4:5/" + kNode + "#1", "not a lirso-reply:// code"},
      {"lirso-reply://1.2.3.4/" + kNode + "#1", "the code has no host:port: address 1.2.3.4: missing port in address"},
      {"lirso-reply://1.2.3.4:5/" + kNode.substr(0, 15) + "#1", "the code carries no node id"},
      {"lirso-reply://1.2.3.4:5/" + kNode + "#4294967296", "the code carries no token"},
      {"lirso-reply://1.2.3.4:5/" + kNode + "#-1", "the code carries no token"},
      {"lirso-reply://1.2.3.4:5/" + kNode + "#+1", "the code carries no token"},
      {"lirso-reply://1.2.3.4:5/" + kNode + "#12a", "the code carries no token"},
      {"lirso-reply://1.2.3.4:5/" + kNode, "the code carries no token"},
      {"lirso-reply://1.2.3.4:5/%zz#1", "parse reply code: invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    auto r = ParseReply(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.err) << c.text;
  }
}

}  // namespace
}  // namespace kestrune::invite
