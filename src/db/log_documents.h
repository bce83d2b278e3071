// The document form of the change log's intents (collection intents,
// docs/log.md), and the field readers the log's documents share.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/log_store.h"
#include "db/mongo.h"

namespace pm::db {

// The text, integer or date (milliseconds) under key; "", missing or 0
// when absent or of another type.
std::string TextOf(const bson_t* doc, const char* key);
int64_t IntegerOf(const bson_t* doc, const char* key, int64_t missing = 0);
int64_t DateOf(const bson_t* doc, const char* key);

// The filter of the document whose _id is the text id, or the integer id.
Bson TextIdFilter(std::string_view id);
Bson NumberIdFilter(int64_t id);

// The first document matching filter, copied.
[[nodiscard]] Result<std::optional<Bson>> FindOne(const Collection& c, const bson_t* filter);

Bson IntentDocument(const LogIntent& in);
LogIntent IntentFrom(const bson_t* doc);

}  // namespace pm::db
