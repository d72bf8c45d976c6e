// The libraries of build/win64-deps, cross-built from Debian's sources: each links
// statically and does its job under Windows (Wine), configured as the program needs it.
// cmark-gfm's short node names clash with msxml.h's, which windows.h brings in.
#define CMARK_NO_SHORT_NAMES
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <curl/curl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <windows.h>
#include <httplib.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <libdeflate.h>
#include <png.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <stb_image.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A scratch folder whose name is not ASCII, removed with the test.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    path = fs::temp_directory_path() / fs::path(u8"vorrel 测试") / std::to_string(GetCurrentProcessId());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST(Win64Libraries, SqliteKeepsRowsInAFileUnderANonAsciiPathAcrossConnections) {
  ScratchDir dir;
  std::string file = reinterpret_cast<const char*>((dir.path / u8"历史.db").u8string().c_str());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES('剪贴板');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close_v2(db);
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT v FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "剪贴板");
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  EXPECT_EQ(sqlite3_threadsafe(), 1);
}

TEST(Win64Libraries, CurlSpeaksOnlyHttpAndHttpsOverSchannel) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos) << info->ssl_version;
  std::set<std::string> protocols;
  for (const char* const* p = info->protocols; *p; ++p) protocols.insert(*p);
  EXPECT_EQ(protocols, (std::set<std::string>{"http", "https"}));
}

TEST(Win64Libraries, CurlAndHttplibTalkOverLoopback) {
  httplib::Server server;
  server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The socket listens once bound: the client's connection waits in its backlog.
  std::thread serving([&] { server.listen_after_bind(); });
  std::string body;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  server.stop();
  serving.join();
  ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "pong");
}

TEST(Win64Libraries, APngWrittenByLibpngIsReadBackByLibpngAndStb) {
  const std::vector<unsigned char> pixels = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 255};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 2;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr));
  std::vector<unsigned char> png(size);
  ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) << image.message;
  png.resize(size);

  png_image back{};
  back.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&back, png.data(), png.size())) << back.message;
  back.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> decoded(PNG_IMAGE_SIZE(back));
  ASSERT_TRUE(png_image_finish_read(&back, nullptr, decoded.data(), 0, nullptr)) << back.message;
  EXPECT_EQ(decoded, pixels);

  int w = 0, h = 0, channels = 0;
  unsigned char* stb = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  ASSERT_NE(stb, nullptr) << stbi_failure_reason();
  EXPECT_EQ(std::vector<unsigned char>(stb, stb + w * h * 4), pixels);
  stbi_image_free(stb);
}

TEST(Win64Libraries, LibdeflateRoundTripsZlibData) {
  std::string text(100000, 'a');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<char> packed(libdeflate_zlib_compress_bound(c, text.size()));
  size_t packed_size = libdeflate_zlib_compress(c, text.data(), text.size(), packed.data(), packed.size());
  libdeflate_free_compressor(c);
  ASSERT_GT(packed_size, 0u);
  EXPECT_LT(packed_size, text.size() / 4);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::string back(text.size(), '\0');
  size_t back_size = 0;
  EXPECT_EQ(libdeflate_zlib_decompress(d, packed.data(), packed_size, back.data(), back.size(), &back_size),
            LIBDEFLATE_SUCCESS);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(back, text);
}

TEST(Win64Libraries, Re2MatchesUnicodeClasses) {
  std::string word;
  EXPECT_TRUE(RE2::FullMatch("剪贴板 123", R"((\p{Han}+) \d+)", &word));
  EXPECT_EQ(word, "剪贴板");
  EXPECT_FALSE(RE2::PartialMatch("abc", R"(\p{Han})"));
}

TEST(Win64Libraries, CmarkGfmRendersATableThroughItsExtension) {
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  cmark_syntax_extension* table = cmark_find_syntax_extension("table");
  ASSERT_NE(table, nullptr);
  cmark_parser_attach_syntax_extension(parser, table);
  std::string text = "| a | b |\n|---|---|\n| 1 | 2 |\n";
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
  EXPECT_NE(std::string(html).find("<td>2</td>"), std::string::npos) << html;
  free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
}

TEST(Win64Libraries, ImguiBuildsItsFontAtlasWithFreetype) {
  FT_Library ft = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&ft), 0);
  FT_Int major = 0, minor = 0, patch = 0;
  FT_Library_Version(ft, &major, &minor, &patch);
  EXPECT_EQ(major, 2);
  FT_Done_FreeType(ft);

  ImGuiContext* context = ImGui::CreateContext();
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->AddFontDefault();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  unsigned char* texels = nullptr;
  int width = 0, height = 0;
  atlas->GetTexDataAsAlpha8(&texels, &width, &height);
  EXPECT_NE(texels, nullptr);
  EXPECT_GT(width * height, 0);
  ImGui::DestroyContext(context);
}

}  // namespace
