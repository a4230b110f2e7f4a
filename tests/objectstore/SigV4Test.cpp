// SigV4 against AWS's published examples. Two public sources:
//  - the Signature Version 4 test suite, "Signature Version 4 Test Suite" in
//    the AWS General Reference (docs.aws.amazon.com/general/latest/gr/
//    signature-v4-test-suite.html): keys AKIDEXAMPLE /
//    wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY, us-east-1, service "service",
//    20150830T123600Z;
//  - the S3 examples in "Signature Calculations for the Authorization Header:
//    Transferring Payload in a Single Chunk" (docs.aws.amazon.com/AmazonS3/
//    latest/API/sig-v4-header-based-auth.html) and the presigned GET in
//    "Authenticating Requests: Using Query Parameters"
//    (sigv4-query-string-auth.html): keys AKIAIOSFODNN7EXAMPLE /
//    wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY, us-east-1, s3,
//    20130524T000000Z.
// The expected strings below are copied from those pages.

#include <gtest/gtest.h>

#include "platform/local/objectstore/Credentials.h"
#include "platform/local/objectstore/SigV4.h"

namespace os = localplatform::objectstore;

namespace {

const os::Credentials kSuiteKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const os::Credentials kS3Keys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
constexpr const char* kSuiteDate = "20150830T123600Z";
constexpr const char* kS3Date = "20130524T000000Z";

os::SignatureParts suite(os::SigningInput input) {
  return os::computeSignature(input, kSuiteKeys, "us-east-1", "service", kSuiteDate);
}

os::SignatureParts s3(os::SigningInput input) {
  return os::computeSignature(input, kS3Keys, "us-east-1", "s3", kS3Date);
}

std::chrono::system_clock::time_point s3ExampleTime() {
  // 2013-05-24T00:00:00Z
  return std::chrono::system_clock::time_point(std::chrono::seconds(1369353600));
}

}  // namespace

TEST(SigV4Suite, GetVanilla) {
  auto parts = suite({"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kSuiteDate}},
                      std::string(os::kEmptyPayloadHash)});
  EXPECT_EQ(parts.canonicalRequest,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(parts.stringToSign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(parts.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4Suite, QueryIsSortedByNameWithCaseKept) {
  // get-vanilla-query-order-key-case
  auto parts = suite({"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}},
                      {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kSuiteDate}},
                      std::string(os::kEmptyPayloadHash)});
  EXPECT_NE(parts.canonicalRequest.find("\nParam1=value1&Param2=value2\n"), std::string::npos);
  EXPECT_EQ(parts.signature, "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500");
}

TEST(SigV4Suite, PostFormBodyIsHashedAndContentTypeSigned) {
  // post-x-www-form-urlencoded
  std::string body = "Param1=value1";
  EXPECT_EQ(os::sha256Hex(body), "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e");
  auto parts = suite({"POST", "/", {},
                      {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Host", "example.amazonaws.com"},
                       {"X-Amz-Date", kSuiteDate}},
                      os::sha256Hex(body)});
  EXPECT_EQ(parts.stringToSign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281");
  EXPECT_EQ(parts.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a");
}

TEST(SigV4Suite, HeaderValuesAreTrimmedAndInnerSpacesFolded) {
  // get-header-value-trim
  auto parts = suite({"GET", "/", {},
                      {{"Host", "example.amazonaws.com"},
                       {"My-Header1", " value1"},
                       {"My-Header2", " \"a   b   c\""},
                       {"X-Amz-Date", kSuiteDate}},
                      std::string(os::kEmptyPayloadHash)});
  EXPECT_NE(parts.canonicalRequest.find("\nmy-header1:value1\nmy-header2:\"a b c\"\n"), std::string::npos);
  EXPECT_EQ(parts.stringToSign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "a726db9b0df21c14f559d0a978e563112acb1b9e05476f0a6a1c7d68f28605c7");
  EXPECT_EQ(parts.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;my-header1;my-header2;x-amz-date, "
            "Signature=acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736");
}

TEST(SigV4S3, GetObjectWithRange) {
  auto parts = s3({"GET", "/test.txt", {},
                   {{"Host", "examplebucket.s3.amazonaws.com"},
                    {"Range", "bytes=0-9"},
                    {"x-amz-content-sha256", std::string(os::kEmptyPayloadHash)},
                    {"x-amz-date", kS3Date}},
                   std::string(os::kEmptyPayloadHash)});
  EXPECT_EQ(parts.canonicalRequest,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(parts.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(parts.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4S3, PutObjectEncodesTheKeyOnceAndSignsTheBodyHash) {
  std::string body = "Welcome to Amazon S3.";
  std::string hash = os::sha256Hex(body);
  EXPECT_EQ(hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  std::string path = os::uriEncode("/test$file.text", true);
  EXPECT_EQ(path, "/test%24file.text");
  auto parts = s3({"PUT", path, {},
                   {{"Host", "examplebucket.s3.amazonaws.com"},
                    {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                    {"x-amz-date", kS3Date},
                    {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                    {"x-amz-content-sha256", hash}},
                   hash});
  EXPECT_EQ(parts.signedHeaders, "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class");
  EXPECT_EQ(parts.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d");
  EXPECT_EQ(parts.signature, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(SigV4S3, ListObjectsQuery) {
  auto parts = s3({"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
                   {{"Host", "examplebucket.s3.amazonaws.com"},
                    {"x-amz-content-sha256", std::string(os::kEmptyPayloadHash)},
                    {"x-amz-date", kS3Date}},
                   std::string(os::kEmptyPayloadHash)});
  EXPECT_EQ(parts.signature, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4S3, UnsignedPayloadInAPresignedGet) {
  // The presigned URL example: the query carries the signing parameters and
  // the payload hash is the literal UNSIGNED-PAYLOAD.
  auto parts = s3({"GET", "/test.txt",
                   {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                    {"X-Amz-Credential", "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"},
                    {"X-Amz-Date", kS3Date},
                    {"X-Amz-Expires", "86400"},
                    {"X-Amz-SignedHeaders", "host"}},
                   {{"Host", "examplebucket.s3.amazonaws.com"}},
                   std::string(os::kUnsignedPayload)});
  EXPECT_EQ(parts.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "3bfa292879f6447bbcda7001decf97f4a54dc650c8942174ae0a9121cf58ad04");
  EXPECT_EQ(parts.signature, "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

// signRequest adds the date and payload hash headers itself: with the S3 GET
// example's inputs it must land on the same published signature.
TEST(SigV4Sign, AddsDateAndPayloadHashAndReproducesTheS3Example) {
  os::HeaderList headers{{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}};
  auto parts = os::signRequest("GET", "/test.txt", {}, headers, os::kEmptyPayloadHash, kS3Keys, "us-east-1",
                               "s3", s3ExampleTime());
  EXPECT_EQ(parts.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[2], (std::pair<std::string, std::string>{"x-amz-date", "20130524T000000Z"}));
  EXPECT_EQ(headers[4].first, "Authorization");
  EXPECT_EQ(headers[4].second, parts.authorization);
}

TEST(SigV4Sign, SessionTokenIsSentAndSigned) {
  os::Credentials temporary = kS3Keys;
  temporary.sessionToken = "session-token-value";
  os::HeaderList headers{{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}};
  auto parts = os::signRequest("GET", "/test.txt", {}, headers, os::kEmptyPayloadHash, temporary, "us-east-1",
                               "s3", s3ExampleTime());
  EXPECT_EQ(parts.signedHeaders, "host;range;x-amz-content-sha256;x-amz-date;x-amz-security-token");
  EXPECT_NE(parts.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_NE(parts.canonicalRequest.find("x-amz-security-token:session-token-value\n"), std::string::npos);
  // The secret itself appears in nothing the signer hands back.
  for (const auto& [name, value] : headers) EXPECT_EQ(value.find(temporary.secretAccessKey), std::string::npos);
  EXPECT_EQ(parts.canonicalRequest.find(temporary.secretAccessKey), std::string::npos);
}

TEST(SigV4Encoding, KeysAreEncodedByteByByte) {
  EXPECT_EQ(os::uriEncode("a b+c/d", true), "a%20b%2Bc/d");
  EXPECT_EQ(os::uriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(os::uriEncode("-._~AZaz09", false), "-._~AZaz09");
  EXPECT_EQ(os::uriEncode("\xc3\xa9=&%", false), "%C3%A9%3D%26%25");
  // A value with '=' or '&' must not split a query pair; empty values stay.
  EXPECT_EQ(os::canonicalQuery({{"uploads", ""}, {"prefix", "a=b&c"}}), "prefix=a%3Db%26c&uploads=");
}
