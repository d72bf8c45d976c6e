#include "clip/image_deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace vorrel {

namespace {

// zlib's settings for this stream: window and hash of 15 bits (memory level 8), and
// the fastest level's match search.
constexpr unsigned WSIZE = 32768, WINDOW_SIZE = 2 * WSIZE;
constexpr unsigned HASH_SIZE = 32768, HASH_MASK = HASH_SIZE - 1;
constexpr unsigned MIN_MATCH = 3, MAX_MATCH = 258;
constexpr unsigned MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;
constexpr unsigned MAX_DIST = WSIZE - MIN_LOOKAHEAD;
constexpr unsigned MAX_INSERT = 4, NICE_MATCH = 8, MAX_CHAIN = 4;
// A block ends after this many symbols (the symbol buffer of memory level 8, less one).
constexpr unsigned BLOCK_SYMBOLS = (1u << 14) - 1;

constexpr int L_CODES = 286, D_CODES = 30, BL_CODES = 19, LITERALS = 256, END_BLOCK = 256;
constexpr int HEAP_SIZE = 2 * L_CODES + 1;
constexpr int MAX_BITS = 15, MAX_BL_BITS = 7;
constexpr int REP_3_6 = 16, REPZ_3_10 = 17, REPZ_11_138 = 18;

constexpr int EXTRA_LBITS[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int EXTRA_DBITS[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int EXTRA_BLBITS[BL_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr uint8_t BL_ORDER[BL_CODES] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

unsigned reverse_bits(unsigned code, int len) {
  unsigned res = 0;
  do {
    res |= code & 1;
    code >>= 1, res <<= 1;
  } while (--len > 0);
  return res >> 1;
}

// The fixed tables of the format, worked out as zlib does.
struct Tables {
  uint8_t length_code[256];
  uint8_t dist_code[512];
  int base_length[29];
  int base_dist[30];
  uint16_t static_lcode[L_CODES + 2], static_llen[L_CODES + 2];
  uint16_t static_dcode[D_CODES], static_dlen[D_CODES];
  Tables() {
    int length = 0, code = 0;
    for (code = 0; code < 28; ++code) {
      base_length[code] = length;
      for (int n = 0; n < (1 << EXTRA_LBITS[code]); ++n) length_code[length++] = static_cast<uint8_t>(code);
    }
    base_length[28] = 0;
    length_code[length - 1] = static_cast<uint8_t>(code);
    int dist = 0;
    for (code = 0; code < 16; ++code) {
      base_dist[code] = dist;
      for (int n = 0; n < (1 << EXTRA_DBITS[code]); ++n) dist_code[dist++] = static_cast<uint8_t>(code);
    }
    dist >>= 7;
    for (; code < D_CODES; ++code) {
      base_dist[code] = dist << 7;
      for (int n = 0; n < (1 << (EXTRA_DBITS[code] - 7)); ++n) dist_code[256 + dist++] = static_cast<uint8_t>(code);
    }
    uint16_t bl_count[MAX_BITS + 1] = {};
    int n = 0;
    while (n <= 143) static_llen[n++] = 8, bl_count[8]++;
    while (n <= 255) static_llen[n++] = 9, bl_count[9]++;
    while (n <= 279) static_llen[n++] = 7, bl_count[7]++;
    while (n <= 287) static_llen[n++] = 8, bl_count[8]++;
    gen_codes(static_lcode, static_llen, L_CODES + 1, bl_count);
    for (n = 0; n < D_CODES; ++n) {
      static_dlen[n] = 5;
      static_dcode[n] = static_cast<uint16_t>(reverse_bits(static_cast<unsigned>(n), 5));
    }
  }
  static void gen_codes(uint16_t* code_of, const uint16_t* len, int max_code, const uint16_t* bl_count) {
    uint16_t next_code[MAX_BITS + 1];
    unsigned code = 0;
    for (int bits = 1; bits <= MAX_BITS; ++bits) {
      code = (code + bl_count[bits - 1]) << 1;
      next_code[bits] = static_cast<uint16_t>(code);
    }
    for (int n = 0; n <= max_code; ++n) {
      int l = len[n];
      if (l == 0) continue;
      code_of[n] = static_cast<uint16_t>(reverse_bits(next_code[l]++, l));
    }
  }
  unsigned d_code(unsigned dist) const {
    unsigned at = dist < 256 ? dist : 256 + (dist >> 7);
    return dist_code[at];
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// One Huffman tree as zlib builds it: frequencies, then the parents and lengths
// (zlib keeps parent and length in one field: each is read before it is overwritten),
// then the codes.
struct Tree {
  uint16_t freq[HEAP_SIZE];
  uint16_t dad[HEAP_SIZE];
  uint16_t len[HEAP_SIZE];
  uint16_t code[HEAP_SIZE];
  int max_code = 0;
};

struct TreeDesc {
  const uint16_t* static_len;  // null for the tree of code lengths
  const int* extra_bits;
  int extra_base;
  int elems;
  int max_length;
};

static_assert(std::endian::native == std::endian::little, "bits and bytes are compared as little-endian words");

// Bits out, lowest first, as zlib sends them.
struct BitWriter {
  uint8_t* out;
  size_t pos = 0;
  size_t capacity;
  uint64_t bits = 0;
  unsigned count = 0;
  bool overflow = false;

  // Up to 56 - 8 = 48 bits at a time between flushes.
  void put(uint64_t value, unsigned n) {
    bits |= value << count;
    count += n;
  }
  void flush() {
    if (capacity - pos < 8) {
      flush_slowly();
      return;
    }
    std::memcpy(out + pos, &bits, 8);
    unsigned bytes = count >> 3;
    pos += bytes;
    bits = bytes == 8 ? 0 : bits >> (bytes * 8);
    count &= 7;
  }
  void flush_slowly() {
    while (count >= 8) {
      byte(static_cast<uint8_t>(bits));
      bits >>= 8;
      count -= 8;
    }
  }
  void byte(uint8_t b) {
    if (pos < capacity)
      out[pos++] = b;
    else
      overflow = true;
  }
  // To a byte boundary, the rest of the last byte zero.
  void align() {
    flush_slowly();
    if (count > 0) byte(static_cast<uint8_t>(bits));
    bits = 0;
    count = 0;
  }
  void raw(const uint8_t* p, size_t n) {
    if (capacity - pos < n) {
      overflow = true;
      return;
    }
    std::memcpy(out + pos, p, n);
    pos += n;
  }
};

}  // namespace

struct PieceCompressor::State {
  // The window as zlib keeps it: input copied in, the upper half slid down.
  uint8_t window[WINDOW_SIZE + 64];
  // zlib links each position to the one before it of the same hash, and its search
  // follows that chain for at most four: those are the last four positions inserted
  // under the hash, kept here together per hash (newest in the low 16 bits), so the
  // four come in one read instead of four that wait on each other.
  uint64_t recent[HASH_SIZE];
  // One block's symbols: distance << 8 | literal or length - 3 (distance 0: a literal).
  uint32_t syms[BLOCK_SYMBOLS];
  unsigned sym_count = 0;

  Tree ltree, dtree, bltree;
  int heap[HEAP_SIZE];
  int heap_len = 0, heap_max = 0;
  uint8_t depth[HEAP_SIZE];
  uint16_t bl_count[MAX_BITS + 1];
  uint64_t opt_len = 0, static_len = 0;

  const uint8_t* next_in = nullptr;
  size_t avail_in = 0;
  // Input still being made: where it starts, how much of it is there, and who waits
  // for more; `starved` once it never came.
  const uint8_t* input_base = nullptr;
  size_t input_ready = SIZE_MAX;
  const std::function<size_t(size_t)>* supply = nullptr;
  bool starved = false;
  unsigned strstart = 0, lookahead = 0, match_start = 0;
  long block_start = 0;

  BitWriter w{nullptr, 0, 0};

  size_t run(const uint8_t* input, size_t size, bool last, uint8_t* out, size_t capacity,
             const std::function<size_t(size_t)>* ready);
  void fill_window();
  void slide_positions();
  unsigned longest_match(uint64_t candidates, unsigned pos, unsigned ahead, unsigned& found_start);
  void init_block();
  void flush_block(bool last);
  void build_tree(Tree& tree, const TreeDesc& desc);
  void pqdownheap(const Tree& tree, int k);
  void gen_bitlen(Tree& tree, const TreeDesc& desc);
  void scan_tree(Tree& tree, int max_code);
  void send_tree(const Tree& tree, int max_code);
  int build_bl_tree();
  void send_all_trees(int lcodes, int dcodes, int blcodes);
  void compress_block(const uint16_t* lcode, const uint16_t* llen, const uint16_t* dcode, const uint16_t* dlen);
  void stored_block(const uint8_t* buf, size_t stored_len, bool last);

  static unsigned hash_at(const uint8_t* p) { return ((p[0] << 10) ^ (p[1] << 5) ^ p[2]) & HASH_MASK; }
  // The positions of the same hash before `str`, newest first; `str` becomes the newest.
  uint64_t insert_string(unsigned str) {
    uint64_t& r = recent[hash_at(window + str)];
    uint64_t before = r;
    r = before << 16 | str;
    return before;
  }
};

namespace {

const TreeDesc& l_desc() {
  static const TreeDesc d{tables().static_llen, EXTRA_LBITS, LITERALS + 1, L_CODES, MAX_BITS};
  return d;
}
const TreeDesc& d_desc() {
  static const TreeDesc d{tables().static_dlen, EXTRA_DBITS, 0, D_CODES, MAX_BITS};
  return d;
}
constexpr TreeDesc BL_DESC{nullptr, EXTRA_BLBITS, 0, BL_CODES, MAX_BL_BITS};

}  // namespace

void PieceCompressor::State::init_block() {
  std::fill_n(ltree.freq, L_CODES, 0);
  std::fill_n(dtree.freq, D_CODES, 0);
  std::fill_n(bltree.freq, BL_CODES, 0);
  ltree.freq[END_BLOCK] = 1;
  opt_len = static_len = 0;
  sym_count = 0;
}

// Reads as much input as the window takes, sliding its upper half down first when
// the match position has passed it.
void PieceCompressor::State::fill_window() {
  do {
    unsigned more = WINDOW_SIZE - lookahead - strstart;
    if (strstart >= WSIZE + MAX_DIST) {
      std::memcpy(window, window + WSIZE, WSIZE - more);
      match_start -= WSIZE;
      strstart -= WSIZE;
      block_start -= static_cast<long>(WSIZE);
      slide_positions();
      more += WSIZE;
    }
    if (avail_in == 0) break;
    size_t n = std::min<size_t>(avail_in, more);
    // Input still being made is waited for up to where the whole input would be read.
    size_t upto = static_cast<size_t>(next_in - input_base) + n;
    if (upto > input_ready) {
      input_ready = (*supply)(upto);
      if (input_ready < upto) {
        starved = true;
        avail_in = 0;
        break;
      }
    }
    std::memcpy(window + strstart + lookahead, next_in, n);
    next_in += n;
    avail_in -= n;
    lookahead += static_cast<unsigned>(n);
  } while (lookahead < MIN_LOOKAHEAD && avail_in != 0);
}

// Positions after the window slid down by WSIZE: those that fall off become 0, no
// position, as zlib's do.
void PieceCompressor::State::slide_positions() {
#if defined(__SSE2__)
  const __m128i wsize = _mm_set1_epi16(static_cast<short>(WSIZE));
  for (size_t i = 0; i < HASH_SIZE; i += 2) {
    auto* p = reinterpret_cast<__m128i*>(recent + i);
    _mm_storeu_si128(p, _mm_subs_epu16(_mm_loadu_si128(p), wsize));
  }
#else
  for (auto& r : recent) {
    uint64_t out = 0;
    for (unsigned k = 0; k < 4; ++k) {
      auto p = static_cast<unsigned>(r >> (16 * k) & 0xffff);
      out |= static_cast<uint64_t>(p >= WSIZE ? p - WSIZE : 0) << (16 * k);
    }
    r = out;
  }
#endif
}

// zlib's longest_match at the fastest level: of up to four earlier positions with
// the same hash, the first of the longest wins, and the first that matches 8 bytes
// (or all that are left) ends the search. That is the first candidate with the
// longest match cut at 8, so the first 8 bytes of each decide, compared all at once
// without a branch on each. zlib does not compare the third byte (equal hashes and
// equal first two bytes make it equal); comparing it changes nothing.
[[gnu::always_inline]] inline unsigned PieceCompressor::State::longest_match(uint64_t candidates, unsigned pos,
                                                                             unsigned ahead, unsigned& found_start) {
  const uint8_t* scan = window + pos;
  const unsigned nice_match = std::min(NICE_MATCH, ahead);
  // zlib's chain ends at the first position this far back or more (or at 0, no
  // position); the positions come newest first, so every one after it is past too.
  const unsigned limit = pos > MAX_DIST ? pos - MAX_DIST : 0;
  uint64_t s8;
  std::memcpy(&s8, scan, 8);
  auto key_of = [&](unsigned candidate) {
    uint64_t m8;
    std::memcpy(&m8, window + candidate, 8);
    auto same = static_cast<unsigned>(std::countr_zero(s8 ^ m8)) >> 3;  // 8 when all are equal
    return std::min(same, nice_match);
  };
  // All four are looked at, those past the chain's end counting as no match: a
  // later candidate never displaces an earlier one of the same key, so looking on
  // after a full match changes nothing, and no branch depends on the chain.
  auto cur_match = static_cast<unsigned>(candidates & 0xffff);
  unsigned best = cur_match, best_key = key_of(cur_match);
  for (unsigned chain = 1; chain < MAX_CHAIN; ++chain) {
    cur_match = static_cast<unsigned>(candidates >> (16 * chain) & 0xffff);
    unsigned key = key_of(cur_match) & (0u - static_cast<unsigned>(cur_match > limit));
    bool better = key > best_key;
    best = better ? cur_match : best;
    best_key = better ? key : best_key;
  }
  if (best_key < MIN_MATCH) return best_key;
  found_start = best;
  unsigned len = best_key;
  if (best_key == nice_match) {
    // The whole length of the match, up to MAX_MATCH.
    const uint8_t* match = window + best;
    len = 0;
    for (;;) {
      uint64_t a, b;
      std::memcpy(&a, scan + len, 8);
      std::memcpy(&b, match + len, 8);
      if (uint64_t diff = a ^ b) {
        len += static_cast<unsigned>(__builtin_ctzll(diff)) >> 3;
        break;
      }
      len += 8;
      if (len >= MAX_MATCH) break;
    }
    len = std::min(len, MAX_MATCH);
  }
  return std::min(len, ahead);
}

void PieceCompressor::State::pqdownheap(const Tree& tree, int k) {
  auto smaller = [&](int n, int m) {
    return tree.freq[n] < tree.freq[m] || (tree.freq[n] == tree.freq[m] && depth[n] <= depth[m]);
  };
  int v = heap[k];
  int j = k << 1;
  while (j <= heap_len) {
    if (j < heap_len && smaller(heap[j + 1], heap[j])) j++;
    if (smaller(v, heap[j])) break;
    heap[k] = heap[j];
    k = j;
    j <<= 1;
  }
  heap[k] = v;
}

void PieceCompressor::State::gen_bitlen(Tree& tree, const TreeDesc& desc) {
  int max_code = tree.max_code;
  int overflow = 0;
  std::fill_n(bl_count, MAX_BITS + 1, 0);
  tree.len[heap[heap_max]] = 0;  // the root
  int h;
  for (h = heap_max + 1; h < HEAP_SIZE; ++h) {
    int n = heap[h];
    int bits = tree.len[tree.dad[n]] + 1;
    if (bits > desc.max_length) bits = desc.max_length, overflow++;
    tree.len[n] = static_cast<uint16_t>(bits);
    if (n > max_code) continue;  // not a leaf
    bl_count[bits]++;
    int xbits = n >= desc.extra_base ? desc.extra_bits[n - desc.extra_base] : 0;
    uint64_t f = tree.freq[n];
    opt_len += f * static_cast<unsigned>(bits + xbits);
    if (desc.static_len) static_len += f * static_cast<unsigned>(desc.static_len[n] + xbits);
  }
  if (overflow == 0) return;
  do {
    int bits = desc.max_length - 1;
    while (bl_count[bits] == 0) bits--;
    bl_count[bits]--;
    bl_count[bits + 1] += 2;
    bl_count[desc.max_length]--;
    overflow -= 2;
  } while (overflow > 0);
  for (int bits = desc.max_length; bits != 0; bits--) {
    int n = bl_count[bits];
    while (n != 0) {
      int m = heap[--h];
      if (m > max_code) continue;
      if (tree.len[m] != static_cast<unsigned>(bits)) {
        opt_len += (static_cast<uint64_t>(bits) - tree.len[m]) * tree.freq[m];
        tree.len[m] = static_cast<uint16_t>(bits);
      }
      n--;
    }
  }
}

void PieceCompressor::State::build_tree(Tree& tree, const TreeDesc& desc) {
  int elems = desc.elems;
  int max_code = -1;
  heap_len = 0;
  heap_max = HEAP_SIZE;
  for (int n = 0; n < elems; ++n) {
    if (tree.freq[n] != 0) {
      heap[++heap_len] = max_code = n;
      depth[n] = 0;
    } else {
      tree.len[n] = 0;
    }
  }
  // At least two codes of non-zero frequency, as the format wants.
  while (heap_len < 2) {
    int node = heap[++heap_len] = max_code < 2 ? ++max_code : 0;
    tree.freq[node] = 1;
    depth[node] = 0;
    opt_len--;
    if (desc.static_len) static_len -= desc.static_len[node];
  }
  tree.max_code = max_code;
  for (int n = heap_len / 2; n >= 1; n--) pqdownheap(tree, n);
  int node = elems;
  do {
    int n = heap[1];
    heap[1] = heap[heap_len--];
    pqdownheap(tree, 1);
    int m = heap[1];
    heap[--heap_max] = n;
    heap[--heap_max] = m;
    tree.freq[node] = static_cast<uint16_t>(tree.freq[n] + tree.freq[m]);
    depth[node] = static_cast<uint8_t>((depth[n] >= depth[m] ? depth[n] : depth[m]) + 1);
    tree.dad[n] = tree.dad[m] = static_cast<uint16_t>(node);
    heap[1] = node++;
    pqdownheap(tree, 1);
  } while (heap_len >= 2);
  heap[--heap_max] = heap[1];
  gen_bitlen(tree, desc);
  Tables::gen_codes(tree.code, tree.len, max_code, bl_count);
}

namespace {

// The code-length symbols of a tree's lengths [0, max_code] as zlib writes them:
// each length, or a repeat of the one before, or a run of zeros; `emit(symbol,
// extra, extra bits)`. len[max_code + 1] is zlib's guard, 0xffff.
template <class F>
void for_each_length_symbol(const uint16_t* len, int max_code, F&& emit) {
  int prevlen = -1, nextlen = len[0], count = 0, max_count = 7, min_count = 4;
  if (nextlen == 0) max_count = 138, min_count = 3;
  for (int n = 0; n <= max_code; ++n) {
    int curlen = nextlen;
    nextlen = len[n + 1];
    if (++count < max_count && curlen == nextlen) continue;
    if (count < min_count) {
      do emit(curlen, 0, 0);
      while (--count != 0);
    } else if (curlen != 0) {
      if (curlen != prevlen) {
        emit(curlen, 0, 0);
        count--;
      }
      emit(REP_3_6, count - 3, 2);
    } else if (count <= 10) {
      emit(REPZ_3_10, count - 3, 3);
    } else {
      emit(REPZ_11_138, count - 11, 7);
    }
    count = 0;
    prevlen = curlen;
    if (nextlen == 0) {
      max_count = 138, min_count = 3;
    } else if (curlen == nextlen) {
      max_count = 6, min_count = 3;
    } else {
      max_count = 7, min_count = 4;
    }
  }
}

}  // namespace

void PieceCompressor::State::scan_tree(Tree& tree, int max_code) {
  tree.len[max_code + 1] = 0xffff;
  for_each_length_symbol(tree.len, max_code, [&](int symbol, int, int) { bltree.freq[symbol]++; });
}

void PieceCompressor::State::send_tree(const Tree& tree, int max_code) {
  for_each_length_symbol(tree.len, max_code, [&](int symbol, int extra, int extra_bits) {
    w.put(bltree.code[symbol], bltree.len[symbol]);
    w.put(static_cast<unsigned>(extra), static_cast<unsigned>(extra_bits));
    w.flush();
  });
}

int PieceCompressor::State::build_bl_tree() {
  scan_tree(ltree, ltree.max_code);
  scan_tree(dtree, dtree.max_code);
  build_tree(bltree, BL_DESC);
  int max_blindex;
  for (max_blindex = BL_CODES - 1; max_blindex >= 3; max_blindex--)
    if (bltree.len[BL_ORDER[max_blindex]] != 0) break;
  opt_len += 3 * (static_cast<uint64_t>(max_blindex) + 1) + 5 + 5 + 4;
  return max_blindex;
}

void PieceCompressor::State::send_all_trees(int lcodes, int dcodes, int blcodes) {
  w.put(static_cast<unsigned>(lcodes - 257), 5);
  w.put(static_cast<unsigned>(dcodes - 1), 5);
  w.put(static_cast<unsigned>(blcodes - 4), 4);
  w.flush();
  for (int rank = 0; rank < blcodes; ++rank) {
    w.put(bltree.len[BL_ORDER[rank]], 3);
    w.flush();
  }
  send_tree(ltree, lcodes - 1);
  send_tree(dtree, dcodes - 1);
}

void PieceCompressor::State::compress_block(const uint16_t* lcode, const uint16_t* llen, const uint16_t* dcode,
                                            const uint16_t* dlen) {
  const Tables& t = tables();
  // Each literal's and each length's code with its extra bits, as one value and its
  // bit count (value in the low 24 bits): one look-up per symbol. Lengths are masked
  // for the symbols the block does not use, whose entries hold anything (a guard).
  uint32_t lit[256], len_sym[256], dist_sym[D_CODES];
  for (unsigned c = 0; c < 256; ++c) lit[c] = lcode[c] | static_cast<uint32_t>(llen[c] & 15) << 24;
  for (unsigned lc = 0; lc < 256; ++lc) {
    unsigned code = t.length_code[lc], sym = code + LITERALS + 1, bits = llen[sym] & 15;
    uint32_t extra = EXTRA_LBITS[code] ? lc - static_cast<unsigned>(t.base_length[code]) : 0;
    len_sym[lc] = (lcode[sym] | extra << bits) | static_cast<uint32_t>(bits + EXTRA_LBITS[code]) << 24;
  }
  for (unsigned code = 0; code < D_CODES; ++code)
    dist_sym[code] = dcode[code] | static_cast<uint32_t>(dlen[code] & 15) << 24;

  // The bits in registers while there is room for a whole word at the end.
  uint64_t bits = w.bits;
  unsigned count = w.count;
  uint8_t* o = w.out + w.pos;
  unsigned i = 0;
  if (w.capacity - w.pos >= 8) {
    uint8_t* room_end = w.out + w.capacity - 8;
    for (; i < sym_count && o <= room_end; ++i) {
      uint32_t s = syms[i];
      unsigned dist = s >> 8, lc = s & 0xff;
      if (dist == 0) {
        uint32_t e = lit[lc];
        bits |= static_cast<uint64_t>(e & 0xffffff) << count;
        count += e >> 24;
      } else {
        uint32_t e = len_sym[lc];
        bits |= static_cast<uint64_t>(e & 0xffffff) << count;
        count += e >> 24;
        dist--;
        unsigned code = t.d_code(dist);
        uint32_t d = dist_sym[code];
        unsigned dbits = d >> 24;
        uint64_t value = (d & 0xffffff) | static_cast<uint64_t>(dist - static_cast<unsigned>(t.base_dist[code]))
                                              << dbits;
        bits |= value << count;
        count += dbits + static_cast<unsigned>(EXTRA_DBITS[code]);
      }
      std::memcpy(o, &bits, 8);
      o += count >> 3;
      bits >>= count & ~7u;
      count &= 7;
    }
  }
  w.bits = bits;
  w.count = count;
  w.pos = static_cast<size_t>(o - w.out);
  // The last few symbols, byte by byte against the end of the room.
  for (; i < sym_count; ++i) {
    uint32_t s = syms[i];
    unsigned dist = s >> 8, lc = s & 0xff;
    if (dist == 0) {
      w.put(lit[lc] & 0xffffff, lit[lc] >> 24);
    } else {
      w.put(len_sym[lc] & 0xffffff, len_sym[lc] >> 24);
      dist--;
      unsigned code = t.d_code(dist);
      w.put(dcode[code], dlen[code]);
      if (int extra = EXTRA_DBITS[code]; extra != 0)
        w.put(dist - static_cast<unsigned>(t.base_dist[code]), static_cast<unsigned>(extra));
    }
    w.flush();
  }
  w.put(lcode[END_BLOCK], llen[END_BLOCK]);
  w.flush();
}

void PieceCompressor::State::stored_block(const uint8_t* buf, size_t stored_len, bool last) {
  w.put(last ? 1 : 0, 3);  // stored block
  w.align();
  uint16_t n = static_cast<uint16_t>(stored_len);
  uint16_t nn = static_cast<uint16_t>(~n);
  uint8_t lens[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(nn),
                     static_cast<uint8_t>(nn >> 8)};
  w.raw(lens, 4);
  if (stored_len) w.raw(buf, stored_len);
}

// zlib's _tr_flush_block: stored, fixed or dynamic codes, whichever is smallest.
void PieceCompressor::State::flush_block(bool last) {
  const uint8_t* buf = block_start >= 0 ? window + block_start : nullptr;
  auto stored_len = static_cast<size_t>(static_cast<long>(strstart) - block_start);
  build_tree(ltree, l_desc());
  build_tree(dtree, d_desc());
  int max_blindex = build_bl_tree();
  uint64_t opt_lenb = (opt_len + 3 + 7) >> 3;
  uint64_t static_lenb = (static_len + 3 + 7) >> 3;
  if (static_lenb <= opt_lenb) opt_lenb = static_lenb;
  const Tables& t = tables();
  if (stored_len + 4 <= opt_lenb && buf) {
    stored_block(buf, stored_len, last);
  } else if (static_lenb == opt_lenb) {
    w.put((1u << 1) + (last ? 1 : 0), 3);
    compress_block(t.static_lcode, t.static_llen, t.static_dcode, t.static_dlen);
  } else {
    w.put((2u << 1) + (last ? 1 : 0), 3);
    send_all_trees(ltree.max_code + 1, dtree.max_code + 1, max_blindex + 1);
    compress_block(ltree.code, ltree.len, dtree.code, dtree.len);
  }
  init_block();
  if (last) w.align();
  block_start = strstart;
}

size_t PieceCompressor::State::run(const uint8_t* input, size_t size, bool last, uint8_t* out, size_t capacity,
                                   const std::function<size_t(size_t)>* ready) {
  std::fill_n(recent, HASH_SIZE, 0);
  strstart = lookahead = match_start = 0;
  block_start = 0;
  next_in = input_base = input;
  avail_in = size;
  supply = ready;
  input_ready = ready ? 0 : SIZE_MAX;
  starved = false;
  w = BitWriter{out, 0, capacity};
  init_block();
  const Tables& t = tables();
  // The loop keeps the positions in registers, handing them back for the window's
  // refills and the blocks' ends.
  unsigned pos = 0, ahead = 0, start = 0, count = 0;
  uint16_t* lfreq = ltree.freq;
  uint16_t* dfreq = dtree.freq;
  for (;;) {
    if (ahead < MIN_LOOKAHEAD) {
      strstart = pos, lookahead = ahead, match_start = start;
      fill_window();
      pos = strstart, ahead = lookahead, start = match_start;
      if (ahead == 0) break;
    }
    uint64_t candidates = 0;
    unsigned match_length = 0;
    if (ahead >= MIN_MATCH) candidates = insert_string(pos);
    if (unsigned hash_head = candidates & 0xffff; hash_head != 0 && pos - hash_head <= MAX_DIST)
      match_length = longest_match(candidates, pos, ahead, start);
    if (match_length >= MIN_MATCH) {
      unsigned dist = pos - start, lc = match_length - MIN_MATCH;
      syms[count++] = dist << 8 | lc;
      lfreq[t.length_code[lc] + LITERALS + 1]++;
      dfreq[t.d_code(dist - 1)]++;
      ahead -= match_length;
      // A short match has the positions inside it inserted, a long one none.
      if (match_length <= MAX_INSERT && ahead >= MIN_MATCH) {
        insert_string(pos + 1);
        insert_string(pos + 2);
        if (match_length == 4) {
          insert_string(pos + 3);
          pos += 4;
        } else {
          pos += 3;
        }
      } else {
        pos += match_length;
      }
    } else {
      uint8_t c = window[pos];
      syms[count++] = c;
      lfreq[c]++;
      ahead--;
      pos++;
    }
    if (count == BLOCK_SYMBOLS) {
      strstart = pos, lookahead = ahead, match_start = start, sym_count = count;
      flush_block(false);
      count = 0;
    }
  }
  sym_count = count;
  if (last) {
    flush_block(true);
  } else {
    if (sym_count) flush_block(false);
    stored_block(nullptr, 0, false);
  }
  w.align();
  return w.overflow || starved ? SIZE_MAX : w.pos;
}

namespace {

// A picture takes one state per worker, a third of a megabyte each: kept for the next
// picture, as fresh ones cost more in page faults than a small picture's whole deflate.
class StatePool {
 public:
  ~StatePool() {
    for (auto* s : free_) delete s;
  }
  PieceCompressor::State* take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto* s = free_.back();
        free_.pop_back();
        return s;
      }
    }
    // Zeroed, so that the bytes past the input that the last matches compare are defined.
    return new (std::nothrow) PieceCompressor::State();
  }
  void give_back(PieceCompressor::State* s) {
    std::lock_guard lock(mu_);
    if (free_.size() < KEPT) {
      free_.push_back(s);
      return;
    }
    delete s;
  }

 private:
  static constexpr size_t KEPT = 8;
  std::mutex mu_;
  std::vector<PieceCompressor::State*> free_;
};

StatePool& pool() {
  static StatePool p;
  return p;
}

// The bytes a run wrote, none when they did not fit or the input never came.
std::optional<size_t> written(size_t n) {
  if (n == SIZE_MAX) return std::nullopt;
  return n;
}

}  // namespace

PieceCompressor::PieceCompressor() : state_(pool().take()) {}
PieceCompressor::~PieceCompressor() {
  if (state_) pool().give_back(state_);
}

std::optional<size_t> PieceCompressor::compress(const uint8_t* input, size_t size, bool last, uint8_t* out,
                                                size_t capacity) {
  if (!state_) return std::nullopt;
  return written(state_->run(input, size, last, out, capacity, nullptr));
}

std::optional<size_t> PieceCompressor::compress(const uint8_t* input, size_t size, bool last, uint8_t* out,
                                                size_t capacity, const std::function<size_t(size_t)>& ready) {
  if (!state_) return std::nullopt;
  return written(state_->run(input, size, last, out, capacity, &ready));
}

}  // namespace vorrel
