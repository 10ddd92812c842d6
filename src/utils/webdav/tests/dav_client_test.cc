// The WebDAV client's pure steps: addresses, dates, multistatus replies, refusals, the JSON listing.
#include <gtest/gtest.h>

#include "src/utils/webdav/dav-client.h"

namespace tolvane::utils::webdav {
namespace {

// The cases pin text that leaves the program as it is: the request addresses, and the dates that
// reach the front end through the listing.
TEST(WebDavText, AddressesAndDates) {
  EXPECT_EQ(make_config("https://h/dav///", "u", "").url, "https://h/dav");
  EXPECT_EQ(join_url("https://h/dav/", "//clash-zelto-tam-backup/a.zip"), "https://h/dav/clash-zelto-tam-backup/a.zip");
  // An empty base is still followed by the one slash, so the result is an absolute path and not a
  // bare folder name.
  EXPECT_EQ(join_url("", "clash-zelto-tam-backup"), "/clash-zelto-tam-backup");
  EXPECT_EQ(request_timeout(WebDavOperation::Upload).count(), 300);
  EXPECT_EQ(request_timeout(WebDavOperation::Download).count(), 300);
  EXPECT_EQ(request_timeout(WebDavOperation::List).count(), 30);
  EXPECT_EQ(request_timeout(WebDavOperation::Delete).count(), 30);

  struct Case {
    const char* in;
    const char* out;
  };
  // The offset is subtracted to reach UTC: 21:20:44 at +0200 becomes 19:20:44Z, while 23:30:00 at
  // -0100 gains an hour and rolls over the day, the month and the year to 2027-01-01T00:30:00Z.
  for (auto c : {Case{"Wed, 16 Dec 2026 19:20:44 GMT", "2026-12-16T19:20:44Z"},
                 Case{"Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00Z"},
                 Case{"Wed, 16 Dec 2026 21:20:44 +0200", "2026-12-16T19:20:44Z"},
                 Case{"Thu, 31 Dec 2026 23:30:00 -0100", "2027-01-01T00:30:00Z"}}) {
    auto r = http_date_to_rfc3339(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  // Each text fails for a different reason: nothing to read, no date at all, an unknown month, an
  // hour past 23, and a zone name that must not be taken for GMT.
  for (const char* bad : {"", "yesterday", "Wed, 16 Foo 2026 19:20:44 GMT", "Wed, 16 Dec 2026 25:20:44 GMT",
                          "Wed, 16 Dec 2026 19:20:44 CET"})
    EXPECT_FALSE(http_date_to_rfc3339(bad)) << bad;
}

TEST(WebDavText, MultistatusByLocalNameWithoutCollections) {
  // Another prefix, a failed propstat beside the good one, a folder and a file without an etag.
  const std::string xml = R"(<?xml version="1.0"?>
<x:multistatus xmlns:x="DAV:">
 <x:response><x:href>/dav/clash-zelto-tam-backup/</x:href>
  <x:propstat><x:prop><x:resourcetype><x:collection/></x:resourcetype>
   <x:getlastmodified>Wed, 16 Dec 2026 19:20:44 GMT</x:getlastmodified></x:prop>
   <x:status>HTTP/1.1 200 OK</x:status></x:propstat></x:response>
 <x:response><x:href>/dav/clash-zelto-tam-backup/b.zip</x:href>
  <x:propstat><x:prop><x:resourcetype/><x:getcontentlength>12</x:getcontentlength>
   <x:getlastmodified>Wed, 16 Dec 2026 19:20:45 GMT</x:getlastmodified>
   <x:getcontenttype>application/zip</x:getcontenttype><x:getetag>"e1"</x:getetag></x:prop>
   <x:status>HTTP/1.1 200 OK</x:status></x:propstat>
  <x:propstat><x:prop><x:getcontenttype>text/evil</x:getcontenttype></x:prop>
   <x:status>HTTP/1.1 404 Not Found</x:status></x:propstat></x:response>
 <response xmlns="DAV:"><href>/dav/clash-zelto-tam-backup/a.zip</href>
  <propstat><prop><getlastmodified>Tue, 15 Dec 2026 08:00:00 GMT</getlastmodified></prop></propstat></response>
</x:multistatus>)";
  // The reply holds three responses; the first carries a collection element and drops out, which
  // leaves two in the server's order, b.zip before a.zip.
  auto entries = parse_multistatus(xml);
  ASSERT_TRUE(entries) << entries.error().full();
  ASSERT_EQ(entries->size(), 2u);
  // The type stays application/zip because the propstat with status 404 contributes nothing, and
  // the etag keeps the quotes that are part of its value.
  EXPECT_EQ((*entries)[0], (WebDavFileEntry{"/dav/clash-zelto-tam-backup/b.zip", "2026-12-16T19:20:45Z", 12,
                                            "application/zip", "\"e1\""}));
  // This response uses a default namespace instead of a prefix, and its propstat has no status,
  // yet its date counts. The properties it lacks become 0, an empty type and no tag.
  EXPECT_EQ((*entries)[1], (WebDavFileEntry{"/dav/clash-zelto-tam-backup/a.zip", "2026-12-15T08:00:00Z", 0, "",
                                            std::nullopt}));
  EXPECT_EQ(entries_json(*entries),
            R"([{"href":"/dav/clash-zelto-tam-backup/b.zip","last_modified":"2026-12-16T19:20:45Z",)"
            R"("content_length":12,"content_type":"application/zip","tag":"\"e1\""},)"
            R"({"href":"/dav/clash-zelto-tam-backup/a.zip","last_modified":"2026-12-15T08:00:00Z",)"
            R"("content_length":0,"content_type":"","tag":null}])");

  // A root other than multistatus and a text cut off in the middle are errors, while a multistatus
  // without responses is a valid, empty listing.
  EXPECT_FALSE(parse_multistatus("<html>not a listing</html>"));
  EXPECT_FALSE(parse_multistatus("<d:multistatus xmlns:d=\"DAV:\"><d:response>"));
  EXPECT_TRUE(parse_multistatus("<d:multistatus xmlns:d=\"DAV:\"/>")->empty());
}

TEST(WebDavText, Refusals) {
  // The elements are found behind a server's own prefix, and the blanks around the message are
  // trimmed.
  auto sabre = read_refusal(403,
                            "<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\"><s:exception>Forbidden"
                            "</s:exception><s:message> Already taken </s:message></d:error>");
  EXPECT_EQ(sabre.exception, "Forbidden");
  EXPECT_EQ(sabre.message, "Already taken");
  // A body that is not XML becomes the message itself, trimmed from "  oops\n" to "oops", under
  // the fixed exception text.
  auto plain = read_refusal(500, "  oops\n");
  EXPECT_EQ(plain.exception, "server exception and parse error");
  EXPECT_EQ(plain.message, "oops");
  EXPECT_EQ(refusal_error(plain).full(), "WebDAV server answered 500 Internal Server Error: server exception and parse error: oops");
}

// A reply nested a hundred thousand levels deep is walked without recursion: its refusal is read
// from the innermost level, and a listing of that shape lists nothing.
TEST(WebDavText, AuditDeeplyNestedRepliesAreAnswered) {
  constexpr int kDepth = 100'000;
  std::string open, close;
  for (int i = 0; i < kDepth; ++i) {
    open += "<a>";
    close += "</a>";
  }
  const std::string inner = "<s:exception>Deep</s:exception><s:message>down here</s:message>";
  // The exception element has 100,001 ancestors here, the error root and the 100,000 levels, so a
  // walk with one stack frame per level would risk exhausting the stack.
  auto deep = read_refusal(500, "<d:error xmlns:d=\"DAV:\" xmlns:s=\"x\">" + open + inner + close + "</d:error>");
  EXPECT_EQ(deep.exception, "Deep");
  EXPECT_EQ(deep.message, "down here");
  // Well-formed XML without an exception element gets the same fixed text as a body that is no
  // XML.
  auto plain = read_refusal(500, open + close);
  EXPECT_EQ(plain.exception, "server exception and parse error");
  auto listing = parse_multistatus("<d:multistatus xmlns:d=\"DAV:\">" + open + close + "</d:multistatus>");
  ASSERT_TRUE(listing) << listing.error().full();
  EXPECT_TRUE(listing->empty());
}

}  // namespace
}  // namespace tolvane::utils::webdav
