#include <gtest/gtest.h>

#include <string>

#include "ai/api/pdf_library.h"
#include "platform/library.h"
#include "platform/x11/gtk/gtk_module.h"

namespace vorrel::platform {
namespace {

// A library or module that is missing at run time gives an error that names it; a
// present one gives its symbols, and a missing symbol is named with its library.
TEST(Library, MissingLibrariesAndSymbolsAreNamed) {
  auto none = load_library("libvorrel-missing.so.7");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().full_text().find("libvorrel-missing.so.7"), std::string::npos) << none.error().full_text();

  auto no_module = load_program_module("vorrel-missing.so");
  ASSERT_FALSE(no_module);
  EXPECT_NE(no_module.error().full_text().find("vorrel-missing.so"), std::string::npos);

  auto z = load_library("libz.so.1");
  ASSERT_TRUE(z) << z.error().full_text();
  using Version = const char* (*)();
  Version version = nullptr;
  Version absent = nullptr;
  ASSERT_TRUE(z->symbols({"zlibVersion"}, version));
  EXPECT_NE(std::string(version()), "");
  auto both = z->symbols({"zlibVersion", "vorrel_no_such_symbol"}, version, absent);
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().full_text().find("vorrel_no_such_symbol"), std::string::npos);
  EXPECT_NE(both.error().full_text().find("libz.so.1"), std::string::npos);
}

// The program's own modules load with every symbol they use resolved (a module that
// links against a symbol the system lacks would otherwise only fail on a user's
// desktop, the first time the feature is used) and give their entries.
TEST(Library, TheProgramsModulesLoadAndGiveTheirEntries) {
  struct Case {
    const char* file;
    const char* entry;
  };
  for (const Case& c : {Case{x11::GTK_MODULE, x11::GTK_MODULE_ENTRY}, Case{PDF_MODULE, PDF_MODULE_ENTRY}}) {
    auto module = load_program_module(c.file);
    ASSERT_TRUE(module) << module.error().full_text();
    auto entry = module->symbol(c.entry);
    ASSERT_TRUE(entry) << entry.error().full_text();
    EXPECT_NE(reinterpret_cast<void* (*)()>(*entry)(), nullptr) << c.file;
  }
}

}  // namespace
}  // namespace vorrel::platform
