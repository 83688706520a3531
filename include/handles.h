// Owning handles for the C libraries' objects.
#pragma once
#include <cstdio>
#include <curl/curl.h>
#include <dirent.h>
#include <jansson.h>
#include <memory>
#include <string>

struct curl_deleter { void operator()(CURL *c) const { curl_easy_cleanup(c); } };
struct slist_deleter { void operator()(curl_slist *l) const { curl_slist_free_all(l); } };
struct json_deleter { void operator()(json_t *j) const { json_decref(j); } };
struct file_closer { void operator()(FILE *f) const { fclose(f); } };
struct dir_closer { void operator()(DIR *d) const { closedir(d); } };

using curl_ptr = std::unique_ptr<CURL, curl_deleter>;
using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;
using json_ptr = std::unique_ptr<json_t, json_deleter>;
using unique_file = std::unique_ptr<FILE, file_closer>;
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// A reply body that libcurl collects, at most `limit` bytes: a larger reply
// makes the write callback return short, which fails the transfer, and sets
// over_limit so that the caller can say why.
struct bounded_body {
    std::string data;
    size_t limit;
    bool over_limit = false;
};
// CURLOPT_WRITEFUNCTION for a bounded_body given as CURLOPT_WRITEDATA.
size_t bounded_body_write(char *data, size_t size, size_t count, void *body);
