// pm-verify log --record: the record digest from the file, given as the
// canonical bytes or as the JSON the service answers (docs/log.md's
// vectors, the same two records either way).
#include "verify/record_file.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/hex.h"

namespace pm::verify {
namespace {

// Checks that a record file gives the same digest whether it holds the service's JSON or the
// canonical bytes, and that anything else is refused. The constants pair each input with its
// expected digest; the first record exists in both forms, the second only as JSON. The first test
// feeds them to RecordDigestOf, and the second pins down where IsCanonicalForm draws its line and
// what happens to files on neither side of it.
const char kFirstJson[] =
    R"({"id":"5ae8a6c1e1382339a87a8a3f","header":{"id":"h-1",)"
    R"("creation_date_time":"2018-05-01T10:00:00.123456+02:00",)"
    R"("schema_id":{"namespace":"omh","name":"bp","version":{"major":1,"minor":0}},)"
    R"("acquisition_provenance":{"source_name":"s","source_creation_date_time":"t","modality":"m"},)"
    R"("user_id":"u","additional_properties":{"sequence_id":5}},"body":{"a":1.5,"b":2}})";
// The same record as kFirstJson, in hex. Change one and the other must change with it, as both are
// held to kFirstDigest.
const char kFirstCanonical[] =
    "5d010000075f6964005ae8a6c1e1382339a87a8a3f03686561646572001e01000002696400040000"
    "00682d3100096372656174696f6e5f646174655f74696d65007b24b71a6301000003736368656d61"
    "5f69640049000000026e616d65737061636500040000006f6d6800026e616d650003000000627000"
    "0376657273696f6e001b000000106d616a6f720001000000106d696e6f7200000000000000036163"
    "717569736974696f6e5f70726f76656e616e6365004900000002736f757263655f6e616d65000200"
    "0000730002736f757263655f6372656174696f6e5f646174655f74696d6500020000007400026d6f"
    "64616c69747900020000006d000002757365725f696400020000007500036164646974696f6e616c"
    "5f70726f7065727469657300160000001073657175656e63655f69640005000000000003626f6479"
    "001b000000016100000000000000f83f01620000000000000000400000";
const char kFirstDigest[] = "fb3a424d8bbd94215c6cc9d4af6170f774ccffcf950d29ecad6a07dc83e5275f";
const char kSecondJson[] =
    R"({"id":"000000000000000000000001","header":{"id":"\u00e9<",)"
    R"("creation_date_time":"1969-12-31T23:59:59.999Z",)"
    R"("schema_id":{"version":{"minor":3000000000}},"user_id":"u",)"
    R"("additional_properties":{"delete":1}},"body":["x",true,null,-0.25]})";
const char kSecondDigest[] = "eee1e7d7757cdb9d57a89b70363425e8c53e7568f92ba6926526e399a2b69e5a";

// Returns a std::string because BSON contains zero bytes, at which a C string would end.
std::string Bytes(const char* hex) { return codec::HexDecode(hex).value(); }

TEST(RecordFileTest, TheDigestOfEitherFormOfTheRecord) {
  const struct {
    const char* name;
    std::string file;
    const char* digest;
  } cases[] = {
      {"the JSON", kFirstJson, kFirstDigest},
      {"the JSON with a line feed after it, as a saved answer has", std::string(kFirstJson) + "\n",
       kFirstDigest},
      {"the canonical bytes", Bytes(kFirstCanonical), kFirstDigest},
      {"the JSON of an instant before 1970, an int64 and an array body", kSecondJson,
       kSecondDigest},
  };
  for (const auto& c : cases) {
    Result<tlog::Hash> digest = RecordDigestOf(c.file);
    // ASSERT leaves the test here on an error, so the dereference below only happens when there is
    // a digest.
    ASSERT_TRUE(digest) << c.name << ": " << digest.error().message;
    EXPECT_EQ(codec::HexEncode(*digest), c.digest) << c.name;
  }
}

TEST(RecordFileTest, OnlyOneWholeBsonDocumentIsTakenForCanonicalBytes) {
  const std::string canonical = Bytes(kFirstCanonical);
  EXPECT_TRUE(IsCanonicalForm(canonical));
  // A BSON document starts with its own length and ends with a zero byte, so one byte more or less
  // no longer matches. The line feed that is harmless after JSON therefore disqualifies the
  // canonical form.
  EXPECT_FALSE(IsCanonicalForm(canonical + "\n"));
  EXPECT_FALSE(IsCanonicalForm(canonical.substr(0, canonical.size() - 1)));
  EXPECT_FALSE(IsCanonicalForm(kFirstJson));
  // A file that is neither is refused with the binding's reason, never
  // digested as it is.
  for (const std::string& file : {canonical + "\n", std::string("{\"id\":\"x\"}"), std::string()}) {
    // The three inputs are canonical bytes with a byte too many, valid JSON that lacks most of a
    // record, and an empty file. All must give the same reason, so a damaged file cannot yield a
    // digest that merely fails to match later.
    Result<tlog::Hash> digest = RecordDigestOf(file);
    ASSERT_FALSE(digest) << file;
    EXPECT_NE(digest.error().message.find("neither a record's canonical bytes nor its JSON"),
              std::string::npos)
        << digest.error().message;
  }
}

}  // namespace
}  // namespace pm::verify
