#include "engine/invite/rendezvous.h"

#include <gtest/gtest.h>

#include "engine/invite/constants.h"
#include "engine/util/hex.h"

namespace kestrune::invite {
namespace {

const std::string kRendezvousToken = "00112233445566778899aabbccddeeff";

TEST(Meeting, TokensAndKeysFollowTheInviteToken) {
  // Every node derives these same values: FNV-1a 32 and SHA-1 over label ‖ token.
  EXPECT_EQ(RendezvousToken(kRendezvousToken), 0xeae1ae6du);
  EXPECT_EQ(util::ToHex(MeetingKey(kRendezvousToken)), "4d0acaaa9689191577200036c774aeabc261d145");
  EXPECT_EQ(RendezvousToken(""), 0xe8c9e7c9u) << "FNV-1a of the label alone";
  std::string changed = kRendezvousToken;
  changed[31] = '0';
  EXPECT_NE(RendezvousToken(changed), RendezvousToken(kRendezvousToken));
  EXPECT_NE(MeetingKey(changed), MeetingKey(kRendezvousToken));
}

// A scripted DHT: records every call and answers lookups from a table.
class ScriptedMeet final : public Meet {
 public:
  base::Result<void> Bootstrap(const std::vector<Contact>& contacts) override {
    boots.push_back(contacts);
    return base::Errorf("bootstrap refused");  // its outcome is ignored
  }
  std::vector<MeetPeer> Lookup(std::string_view key, int port) override {
    lookups.emplace_back(std::string(key), port);
    return peers;
  }
  std::vector<std::vector<Contact>> boots;
  std::vector<std::pair<std::string, int>> lookups;
  std::vector<MeetPeer> peers;
};

// A meeting point that answers as told.
class Scripted final : public Rendezvous {
 public:
  Scripted(std::string name, base::Result<std::vector<std::string>> found, base::Result<void> announced = base::Ok())
      : name_(std::move(name)), found_(std::move(found)), announced_(std::move(announced)) {}
  base::Result<void> Announce(const std::string&, const std::string&) override {
    ++announces;
    return announced_;
  }
  base::Result<std::vector<std::string>> Lookup(const std::string&) override { return found_; }
  std::string Name() const override { return name_; }
  int announces = 0;

 private:
  std::string name_;
  base::Result<std::vector<std::string>> found_;
  base::Result<void> announced_;
};

TEST(Meeting, DHTMeetBootstrapsOnceAnnouncesAndLooksUpUnderTheMeetingKey) {
  auto dht = std::make_shared<ScriptedMeet>();
  dht->peers = {{"10.0.0.1", 5000, "n1"}, {"::1", 6000, "n2"}, {"10.0.0.1", 5000, "n3"}, {"", 7, "n4"}, {"h", 0, "n5"}};
  DHTMeet m(dht, {"10.0.0.9:6881", "bad", "10.0.0.8:0"});
  EXPECT_EQ(m.Name(), "the circle's DHT");
  ASSERT_TRUE(m.Announce(kRendezvousToken, "1.2.3.4:47800"));
  ASSERT_TRUE(m.Announce(kRendezvousToken, "1.2.3.4:47801"));
  ASSERT_EQ(dht->boots.size(), 1u);
  ASSERT_EQ(dht->boots[0].size(), 1u);
  EXPECT_EQ(dht->boots[0][0].Host, "10.0.0.9");
  EXPECT_EQ(dht->boots[0][0].Port, 6881);
  auto found = m.Lookup(kRendezvousToken);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<std::string>{"10.0.0.1:5000", "[::1]:6000"}));
  const std::string key = MeetingKey(kRendezvousToken);
  EXPECT_EQ(dht->lookups, (std::vector<std::pair<std::string, int>>{{key, 47800}, {key, 47801}, {key, 0}}));

  // A port that is no number announces nothing; a bad address fails.
  dht->lookups.clear();
  EXPECT_TRUE(m.Announce(kRendezvousToken, "1.2.3.4:x"));
  EXPECT_TRUE(dht->lookups.empty());
  EXPECT_FALSE(m.Announce(kRendezvousToken, "no-port"));
  // An empty key looks nothing up.
  EXPECT_TRUE(m.Lookup("")->empty());
  EXPECT_TRUE(dht->lookups.empty());
}

TEST(Meeting, DHTMeetWithoutContactsOrWithoutADHT) {
  auto dht = std::make_shared<ScriptedMeet>();
  DHTMeet bare(dht);
  ASSERT_TRUE(bare.Announce(kRendezvousToken, "1.2.3.4:5"));
  EXPECT_TRUE(dht->boots.empty());
  EXPECT_EQ(dht->lookups.size(), 1u);

  DHTMeet none(nullptr, {"10.0.0.9:6881"});
  auto a = none.Announce(kRendezvousToken, "1.2.3.4:5");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "no DHT");
  auto l = none.Lookup(kRendezvousToken);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "no DHT");
}

TEST(Meeting, MultiAnnouncesAndLooksUpAtEveryMember) {
  using List = std::vector<std::string>;
  auto down = [](const char* name, const char* why) {
    return std::make_shared<Scripted>(name, base::Errorf("{}", why), base::Errorf("{}", why));
  };
  {
    auto first = down("first", "first down");
    auto second = std::make_shared<Scripted>("second", List{});
    Multi m({first, second});
    EXPECT_EQ(m.Name(), "first and second");
    EXPECT_TRUE(m.Announce(kRendezvousToken, "1.2.3.4:5"));
    EXPECT_EQ(first->announces + second->announces, 2);
  }
  {
    Multi m({down("a", "a down"), down("b", "b down")});
    auto r = m.Announce(kRendezvousToken, "1.2.3.4:5");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "b down");
    auto l = m.Lookup(kRendezvousToken);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "b down");
  }
  {
    Multi m({std::make_shared<Scripted>("a", List{"x:1", "y:2"}), down("b", "b down"),
             std::make_shared<Scripted>("c", List{"y:2", "z:3", "x:1"})});
    auto l = m.Lookup(kRendezvousToken);
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ(*l, (List{"x:1", "y:2", "z:3"}));
  }
  {
    Multi m({std::make_shared<Scripted>("a", List{})});
    auto l = m.Lookup(kRendezvousToken);
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->empty());
  }
  Multi empty({});
  auto r = empty.Announce(kRendezvousToken, "1.2.3.4:5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no rendezvous");
  EXPECT_TRUE(empty.Lookup(kRendezvousToken)->empty());
}

TEST(Meeting, ContactsKeepOnlyAddressesWithAPort) {
  const auto c = Contacts({"10.0.0.1:6881", "nohost", "10.0.0.2:0", "[::1]:7", "h:x", "h:-1"});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].Host, "10.0.0.1");
  EXPECT_EQ(c[0].Port, 6881);
  EXPECT_EQ(c[1].Host, "::1");
  EXPECT_EQ(c[1].Port, 7);
}

}  // namespace
}  // namespace kestrune::invite
