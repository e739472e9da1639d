#include "proto/text_forms.hpp"

#include <gtest/gtest.h>

namespace zarbo::proto {
namespace {

namespace pg = ::proto::grpc;

pg::AudioInputDescriptor input(std::string backend, std::string device,
                               std::string host) {
  pg::AudioInputDescriptor d;
  d.set_backend(std::move(backend));
  d.set_device(std::move(device));
  d.set_host(std::move(host));
  return d;
}

TEST(TextForms, IdentifiersAreQuotedWithOnlyControlCharactersEscaped) {
  pg::SessionToken token;
  token.set_token("a\"b\\c\td\n");
  pg::InstanceId id;
  id.set_id("x1");
  EXPECT_EQ(display(token), "\"a\"b\\c\td\\u{a}\"");
  EXPECT_EQ(display(id), "\"x1\"");
  // fmt::format gives the same text as display, so these types can go straight into log lines.
  EXPECT_EQ(fmt::format("[viewer] connect: {} {}", token, id),
            "[viewer] connect: \"a\"b\\c\td\\u{a}\" \"x1\"");
}

TEST(TextForms, ClientTextsAreCutAfter200Characters) {
  const std::string just(200, 'x');
  // The text is 200 'x' characters followed by a two-byte é and more text, so the cut falls just
  // before the é.
  const std::string over = just + "\xc3\xa9tail";
  pg::InstanceId id;
  id.set_id(over);
  // display puts "..." inside the closing quote, while quote below puts it after the quote.
  EXPECT_EQ(display(id), "\"" + just + "...\"");
  EXPECT_EQ(quote(over), "\"" + just + "\"...");
  EXPECT_EQ(quote(just), "\"" + just + "\"");
  // The host is 199 'h' plus é, 200 characters in 201 bytes, so it is not cut; the limit counts
  // characters, not bytes. Fields print as backend, host, device.
  EXPECT_EQ(display(input(over, "d", std::string(199, 'h') + "\xc3\xa9")),
            "[INPUT," + just + "...," + std::string(199, 'h') + "\xc3\xa9,d]");
}

TEST(TextForms, DescriptorsPrintInTheirBracketedForms) {
  EXPECT_EQ(display(input("b", "d", "h")), "[INPUT,b,h,d]");
  EXPECT_EQ(display(pg::AudioInputDescriptor()), "[INPUT,,,]");

  pg::AudioAnalyzerDescriptor analyzer;
  analyzer.set_name("SpectralAnalyzer");
  EXPECT_EQ(display(analyzer), "(None -> [ANALYZER,SpectralAnalyzer])");
  *analyzer.mutable_input() = input("b", "d", "h");
  EXPECT_EQ(display(analyzer),
            "(Some(AudioInputDescriptor { backend: \"b\", device: \"d\", "
            "host: \"h\" }) -> [ANALYZER,SpectralAnalyzer])");

  pg::AudioOutputDescriptor output;
  output.set_backend("ob");
  output.set_device("od");
  output.set_host("oh");
  EXPECT_EQ(display(output), "(None -> [OUTPUT,ob,oh,od])");
  // An input that is present but empty still prints as Some(...) with empty strings, never as
  // None.
  output.mutable_input();  // present but empty
  EXPECT_EQ(fmt::format("{}", output),
            "(Some(AudioInputDescriptor { backend: \"\", device: \"\", "
            "host: \"\" }) -> [OUTPUT,ob,oh,od])");
}

TEST(TextForms, QuotedValuesEscapeWhatCannotBePrinted) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"it's", "\"it's\""},
      {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::string("\0\x01\x1b\x7f", 4), "\"\\u{0}\\u{1}\\u{1b}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},  // C1 control
      {"caf\xc3\xa9 \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xf0\x9f\x8e\xb5\""},
      {"\xe2\x80\x8b", "\"\\u{200b}\""},  // zero-width space
      {"\xe2\x80\xae", "\"\\u{202e}\""},  // right-to-left override
      {"\xe2\x80\xa8", "\"\\u{2028}\""},  // line separator
      {"a\xff", "\"a\xef\xbf\xbd\""},     // not UTF-8 at all
  };
  for (const auto& c : cases) {
    // Streaming c.out prints the expected text on failure, which makes hard-to-read escapes
    // visible.
    EXPECT_EQ(quote(c.in), c.out) << c.out;
  }
  EXPECT_EQ(debug_input(nullptr), "None");
  const auto d = input("x\"", "\n", "");
  // Inside the debug form every field goes through quote escaping, so the quote and the newline in
  // the fields are escaped.
  EXPECT_EQ(debug_input(&d),
            "Some(AudioInputDescriptor { backend: \"x\\\"\", device: \"\\n\", "
            "host: \"\" })");
}

}  // namespace
}  // namespace zarbo::proto
