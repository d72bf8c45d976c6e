// The module vorrel-curl is libcurl itself (its static library linked in whole):
// this file only gives the module a source of its own.
