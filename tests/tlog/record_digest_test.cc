// The record digests of version 2 entries: over the canonical bytes (the
// stored document form), which docs/log.md gives with these vectors.
#include "tlog/change_digests.h"

#include <gtest/gtest.h>

#include <string>

#include "../records/data_point_testing.h"
#include "codec/hex.h"
#include "db/data_point_document.h"

namespace pm::tlog {
namespace {

using records::DataPoint;
using records::MustBind;
using records::ScopedTimeZone;

struct Vector {
  const char* json;       // the record as a client sends it
  const char* canonical;  // its canonical bytes, hex
  const char* digest;
};

const Vector kVectors[] = {
    {R"({"id":"5ae8a6c1e1382339a87a8a3f","header":{"id":"h-1",)"
     R"("creation_date_time":"2018-05-01T10:00:00.123456+02:00",)"
     R"("schema_id":{"namespace":"omh","name":"bp","version":{"major":1,"minor":0}},)"
     R"("acquisition_provenance":{"source_name":"s","source_creation_date_time":"t","modality":"m"},)"
     R"("user_id":"u","additional_properties":{"sequence_id":5}},"body":{"a":1.5,"b":2}})",
     "5d010000075f6964005ae8a6c1e1382339a87a8a3f03686561646572001e01000002696400040000"
     "00682d3100096372656174696f6e5f646174655f74696d65007b24b71a6301000003736368656d61"
     "5f69640049000000026e616d65737061636500040000006f6d6800026e616d650003000000627000"
     "0376657273696f6e001b000000106d616a6f720001000000106d696e6f7200000000000000036163"
     "717569736974696f6e5f70726f76656e616e6365004900000002736f757263655f6e616d65000200"
     "0000730002736f757263655f6372656174696f6e5f646174655f74696d6500020000007400026d6f"
     "64616c69747900020000006d000002757365725f696400020000007500036164646974696f6e616c"
     "5f70726f7065727469657300160000001073657175656e63655f69640005000000000003626f6479"
     "001b000000016100000000000000f83f01620000000000000000400000",
     "fb3a424d8bbd94215c6cc9d4af6170f774ccffcf950d29ecad6a07dc83e5275f"},
    // No sequence number, a delete mark, an int64, an instant before 1970,
    // an array body of each JSON kind.
    {R"({"id":"000000000000000000000001","header":{"id":"\u00e9<",)"
     R"("creation_date_time":"1969-12-31T23:59:59.999Z",)"
     R"("schema_id":{"version":{"minor":3000000000}},"user_id":"u",)"
     R"("additional_properties":{"delete":1}},"body":["x",true,null,-0.25]})",
     "59010000075f69640000000000000000000000000103686561646572001501000002696400040000"
     "00c3a93c00096372656174696f6e5f646174655f74696d6500ffffffffffffffff03736368656d61"
     "5f69640048000000026e616d657370616365000100000000026e616d650001000000000376657273"
     "696f6e001f000000106d616a6f720000000000126d696e6f7200005ed0b200000000000003616371"
     "7569736974696f6e5f70726f76656e616e6365004600000002736f757263655f6e616d6500010000"
     "000002736f757263655f6372656174696f6e5f646174655f74696d65000100000000026d6f64616c"
     "6974790001000000000002757365725f696400020000007500036164646974696f6e616c5f70726f"
     "7065727469657300110000001064656c6574650001000000000004626f6479002000000002300002"
     "0000007800083100010a3200013300000000000000d0bf0000",
     "eee1e7d7757cdb9d57a89b70363425e8c53e7568f92ba6926526e399a2b69e5a"},
};

TEST(RecordDigestTest, CanonicalBytesAndDigestOfTheVectors) {
  for (const Vector& v : kVectors) {
    const DataPoint dp = MustBind(v.json);
    auto bytes = db::CanonicalRecord(dp);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(codec::HexEncode(*bytes), v.canonical) << v.json;
    EXPECT_EQ(RecordDigest(dp).value_or(""), v.digest) << v.json;
  }
}

// A restart in another zone reads the same stored document into an instant
// of another offset: the JSON form (version 1's digest) follows the zone,
// the canonical bytes do not.
TEST(RecordDigestTest, NoTimeZoneMovesTheDigest) {
  for (const Vector& v : kVectors) {
    auto stored = db::ToDocument(MustBind(v.json));
    ASSERT_TRUE(stored);
    std::string json_in_utc;
    {
      ScopedTimeZone tz("UTC");
      const DataPoint read = db::DataPointFromDocument(stored->get());
      EXPECT_EQ(RecordDigest(read).value_or(""), v.digest);
      json_in_utc = JsonRecordDigest(read);
    }
    for (const char* zone : {"Europe/Oslo", "America/St_Johns", "Asia/Kathmandu"}) {
      ScopedTimeZone tz(zone);
      const DataPoint read = db::DataPointFromDocument(stored->get());
      EXPECT_EQ(RecordDigest(read).value_or(""), v.digest) << zone;
      EXPECT_NE(JsonRecordDigest(read), json_in_utc) << zone;
    }
  }
}

// What an intent (and so its entry) says of the record it writes: the
// digest, leaf and creation instant of docs/log.md's baseline example,
// which records the first vector.
TEST(RecordDigestTest, AChangeIsDescribedByTheRecordItWrites) {
  const DataPoint dp = MustBind(kVectors[0].json);
  db::LogIntent written;
  ASSERT_TRUE(DescribeChange(written, nullptr, &dp));
  EXPECT_EQ(written.version, 2);
  EXPECT_EQ(written.before, "");
  EXPECT_EQ(written.after, kVectors[0].digest);
  EXPECT_EQ(written.leaf, "fb103fa4cec49c6c375469820a74fc52db8aa8ce1e4a7ea222cb30dd55b5e1f7");
  EXPECT_EQ(written.created, 1525161600123);
  // A removal is described by the record removed.
  db::LogIntent removed;
  ASSERT_TRUE(DescribeChange(removed, &dp, nullptr));
  EXPECT_EQ(removed.before, kVectors[0].digest);
  EXPECT_EQ(removed.after, "");
  EXPECT_EQ(removed.leaf, written.leaf);
  EXPECT_EQ(removed.created, written.created);
}

}  // namespace
}  // namespace pm::tlog
