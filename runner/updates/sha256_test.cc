// SHA-256 against the published test vectors and lengths at every padding
// edge (one or two final blocks), and the hasher fed in pieces of every size
// across block edges.

#include "runner/updates/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha256Test, MatchesKnownDigests) {
  static const struct {
    const char* name;
    std::string input;
    const char* want;
  } kCases[] = {
      {"empty", "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 55 bytes leave room for the length in the block, 56 do not.
      {"55 bytes", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 bytes", std::string(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"63 bytes", std::string(63, 'a'),
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 bytes", std::string(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"65 bytes", std::string(65, 'a'),
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"a million", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sha256Hex(Sha256(c.input)), c.want);
  }
}

// Every split of the input into pieces of one size gives the one-shot digest,
// pieces that straddle a block edge and empty pieces included; a digest taken
// midway leaves the hasher going on.
TEST(Sha256Test, HasherInPiecesMatchesOneShot) {
  std::string input;
  for (int i = 0; i < 300; ++i) input += static_cast<char>(i * 7 + 1);
  const Sha256Digest want = Sha256(input);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{55}, size_t{63}, size_t{64},
                       size_t{65}, size_t{127}, size_t{300}}) {
    SCOPED_TRACE(piece);
    Sha256Hasher hasher;
    for (size_t done = 0; done < input.size(); done += piece) {
      hasher.Update(std::string_view(input).substr(done, piece));
      hasher.Update("");
      if (done == 0) {
        EXPECT_EQ(hasher.Digest(), Sha256(input.substr(0, piece)));
      }
    }
    EXPECT_EQ(hasher.size(), input.size());
    EXPECT_EQ(hasher.Digest(), want);
  }
}

}  // namespace
