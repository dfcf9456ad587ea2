// Databases and ORMs: Django ORM, SQLAlchemy, PyMongo, Redis, Tortoise,
// MongoEngine, Beanie, asyncpg, Motor, aioredis, aiopg, aiomysql, databases.
// Flag: `is_database`, with `database_info` when it fires. Example:
// `def get_user(db: Session, uid): db.query(User).get(uid)` is a "crud"
// function of crud_type "read" with session parameter "db".
#include <array>
#include <string>
#include <vector>

#include "common/text_match.hpp"
#include "common/vocabulary.hpp"
#include "frameworks/sections.hpp"
#include "host/kinds.hpp"

namespace ovra::frameworks {

namespace {

using match::contains;

// ---------------------------------------------------------------- firing

// A decorator name equals one of these...
constexpr std::array<NameWord, 6> kDatabaseDecorators{
    "commit_on_success", "commit_manually", "hybrid_property", "hybrid_method", "reconstructor", "synonym",
};
// ...or contains one of these.
constexpr std::array<NameWord, 12> kDatabaseDecoratorFragments{
    "transaction", "atomic", "database", "db_", "orm_", "model_", "validates", "session", "connection", "query",
    "migration", "schema",
};
static_assert(minimal_equals(kDatabaseDecorators) && minimal_contains(kDatabaseDecoratorFragments) &&
              none_holds_any(kDatabaseDecorators, kDatabaseDecoratorFragments));

// The function name starts with one of these...
constexpr std::array<NameWord, 10> kCrudPrefixes{
    "create_", "get_", "update_", "delete_", "save_", "find_", "fetch_", "insert_", "remove_", "upsert_",
};
// ...or starts with "async_" and contains one of these...
constexpr std::array<NameWord, 10> kAsyncDatabaseWords{
    "db", "postgresql", "mysql", "redis", "query", "fetch", "insert", "update", "delete", "operations",
};
// ...or ends with one of these...
constexpr std::array<NameWord, 17> kDatabaseNameSuffixes{
    "_create", "_get", "_update", "_delete", "_save",  "_find",     "_fetch",       "_insert",  "_remove",
    "_upsert", "_model", "_db",   "_query",  "_validate", "_transaction", "_session", "_connection",
};
// ...or starts with one of these...
constexpr std::array<NameWord, 8> kDatabaseNamePrefixes{
    "model_", "db_", "query_", "validate_", "migrate_", "transaction_", "session_", "connect_",
};
// ...or contains one of these...
constexpr std::array<NameWord, 15> kDatabaseNameFragments{
    "_model_",   "_db_",      "database", "_query_",       "search_", "filter_",    "_validate_", "_validation",
    "_migrate_", "migration", "schema",   "_transaction_", "atomic",  "_session_", "_connect_",
};
// ...or equals one of these.
constexpr std::array<NameWord, 15> kDatabaseNames{
    "save", "create", "update", "delete", "get", "find", "fetch", "query", "search", "filter", "validate",
    "migrate", "sync", "backup", "restore",
};
static_assert(minimal_prefixes(kCrudPrefixes) && minimal_contains(kAsyncDatabaseWords) &&
              minimal_suffixes(kDatabaseNameSuffixes) && minimal_prefixes(kDatabaseNamePrefixes) &&
              minimal_contains(kDatabaseNameFragments) && minimal_equals(kDatabaseNames));
static_assert(none_holds_any(kCrudPrefixes, kDatabaseNameFragments) &&
              none_holds_any(kAsyncDatabaseWords, kDatabaseNameFragments) &&
              none_holds_any(kDatabaseNameSuffixes, kDatabaseNameFragments) &&
              none_holds_any(kDatabaseNamePrefixes, kDatabaseNameFragments) &&
              none_holds_any(kDatabaseNames, kDatabaseNameFragments));

bool database_name(std::string_view name) {
  return starts_with_any(name, kCrudPrefixes) ||
         (name.starts_with("async_") && contains_any(name, kAsyncDatabaseWords)) ||
         ends_with_any(name, kDatabaseNameSuffixes) || starts_with_any(name, kDatabaseNamePrefixes) ||
         contains_any(name, kDatabaseNameFragments) || equals_any(name, kDatabaseNames);
}

// A call or attribute name containing one of these touches a database...
constexpr std::array<CallWord, 16> kDatabaseCallFragments{
    ".objects.", "session.", "redis.", "sql", "database", "db.", "conn.", "connection.", "transaction", "migrate",
    "schema", "table", "index", "constraint", "validate", "clean",
};
// ...and so does one containing "async" together with one of these.
constexpr std::array<CallWord, 7> kAsyncDatabaseCallWords{
    "query", "execute", "fetch", "save", "create", "update", "delete",
};
static_assert(minimal_contains(kDatabaseCallFragments) && minimal_contains(kAsyncDatabaseCallWords));

bool is_database_call(std::string_view text) {
  return contains_any(text, kDatabaseCallFragments) ||
         (contains(text, "async") && contains_any(text, kAsyncDatabaseCallWords));
}

bool body_touches_database(std::span<const BlockStatement> block) {
  return any_statement_name(block, [](std::string_view name) { return is_database_call(name); });
}

// ---------------------------------------------------------------- record state

enum Trait { kCrud, kQuery, kValidation, kMigration, kTransaction, kModelMethod, kTraitCount };

struct DatabaseState {
  std::string_view function_type = "unknown";
  std::string_view crud_type;  // empty: None
  std::string_view detected_orm = "unknown";
  std::array<bool, kTraitCount> traits{};
  // The kind of transaction, validation and model method; empty: None.
  std::string_view transaction_type, validation_type, model_method_type;
  std::vector<std::string> model_params, session_params, connection_params, query_params;
  std::vector<std::string> operations, orm_methods, validation_patterns, relationship_patterns;
};

// ---------------------------------------------------------------- name rules

struct NameRow {
  Words<NameWord, 3> prefixes, suffixes, names, fragments;  // starts with, ends with, equals, contains
  std::string_view function_type;
  std::string_view crud_type;  // empty: None
  Trait trait;
};

// The first matching row applies.
constexpr std::array<NameRow, 11> kNameRows{{
    {{"create_"}, {"_create"}, {"create"}, {}, "crud", "create", kCrud},
    {{"get_", "find_", "fetch_"}, {"_get", "_find", "_fetch"}, {"get", "find", "fetch"}, {}, "crud", "read", kCrud},
    {{"update_"}, {"_update"}, {"update"}, {}, "crud", "update", kCrud},
    {{"delete_", "remove_"}, {"_delete", "_remove"}, {"delete", "remove"}, {}, "crud", "delete", kCrud},
    {{"save_"}, {"_save"}, {"save"}, {}, "crud", "save", kCrud},
    {{"upsert_"}, {"_upsert"}, {"upsert"}, {}, "crud", "upsert", kCrud},
    {{"query_", "search_", "filter_"}, {"_query", "_search", "_filter"}, {"query", "search", "filter"}, {},
     "query", "", kQuery},
    {{"validate_"}, {"_validate"}, {"validate"}, {"_validate_", "_validation"}, "validation", "", kValidation},
    {{"migrate_"}, {}, {"migrate"}, {"_migrate_", "migration", "schema"}, "migration", "", kMigration},
    {{"transaction_"}, {"_transaction"}, {}, {"_transaction_", "atomic"}, "transaction", "", kTransaction},
    {{"model_"}, {"_model"}, {}, {"_model_"}, "model_method", "", kModelMethod},
}};

void apply_name_rules(std::string_view name, DatabaseState& s) {
  for (const NameRow& row : kNameRows) {
    if (starts_with_any(name, row.prefixes) || ends_with_any(name, row.suffixes) || equals_any(name, row.names) ||
        contains_any(name, row.fragments)) {
      s.function_type = row.function_type;
      s.crud_type = row.crud_type;
      s.traits[row.trait] = true;
      return;
    }
  }
}

// ---------------------------------------------------------------- decorator rules

struct DecoratorRow {
  Words<NameWord, 2> names;  // equals
  std::string_view orm;
  Trait trait;                // kTransaction, kValidation or kModelMethod
  std::string_view kind;      // its transaction, validation or model method type
};

// Exact names, tried top to bottom.
constexpr std::array<DecoratorRow, 6> kDecoratorRows{{
    {{"atomic"}, "django", kTransaction, "atomic"},
    {{"non_atomic_requests"}, "django", kTransaction, "non_atomic"},
    {{"commit_on_success"}, "django", kTransaction, "commit_on_success"},
    {{"validates"}, "sqlalchemy", kValidation, "sqlalchemy_validates"},
    {{"hybrid_property", "hybrid_method"}, "sqlalchemy", kModelMethod, "hybrid"},
    {{"reconstructor"}, "sqlalchemy", kModelMethod, "reconstructor"},
}};

struct DecoratorFallback {
  NameWord fragment;  // contains
  Trait trait;
};

// Tried after the exact names, top to bottom.
constexpr std::array<DecoratorFallback, 3> kDecoratorFallbacks{{
    {"transaction", kTransaction},
    {"validates", kValidation},
    {"model", kModelMethod},
}};

void apply_decorator(std::string_view name, DatabaseState& s) {
  for (const DecoratorRow& row : kDecoratorRows) {
    if (!equals_any(name, row.names)) continue;
    s.detected_orm = row.orm;
    s.traits[row.trait] = true;
    switch (row.trait) {
      case kTransaction: s.transaction_type = row.kind; break;
      case kValidation: s.validation_type = row.kind; break;
      default: s.model_method_type = row.kind; break;
    }
    return;
  }
  for (const DecoratorFallback& row : kDecoratorFallbacks) {
    if (contains(name, row.fragment.text)) {
      s.traits[row.trait] = true;
      return;
    }
  }
}

// ---------------------------------------------------------------- parameter rules

// An annotation, as written, containing one of these marks a model, then a
// session, then a connection parameter.
constexpr std::array<SourceWord, 4> kModelAnnotations{"Model", "models.", "Document", "Entity"};
constexpr std::array<SourceWord, 4> kSessionAnnotations{"Session", "session", "Database", "DB"};
constexpr std::array<SourceWord, 4> kConnectionAnnotations{"Connection", "connection", "Engine", "Pool"};
static_assert(minimal_contains(kModelAnnotations) && minimal_contains(kSessionAnnotations) &&
              minimal_contains(kConnectionAnnotations));

// A parameter name containing one of these marks a model, then a session,
// then a connection, then a query parameter.
constexpr std::array<NameWord, 3> kModelParamWords{"model", "instance", "obj"};
constexpr std::array<NameWord, 2> kSessionParamWords{"session", "db"};
constexpr std::array<NameWord, 1> kConnectionParamWords{"conn"};
constexpr std::array<NameWord, 3> kQueryParamWords{"query", "filter", "search"};

void apply_parameters(const FunctionFacts& facts, DatabaseState& s) {
  const auto& parameters = facts.parameters();
  if (!parameters) return;
  for (std::size_t i = 0; i < parameters->size(); ++i) {
    const Parameter& p = (*parameters)[i];
    if (p.name == "self") continue;
    if (!p.annotation.is_none()) {
      const std::string_view text = facts.annotation_text(i);
      if (contains_any(text, kModelAnnotations)) {
        s.model_params.push_back(p.name);
      } else if (contains_any(text, kSessionAnnotations)) {
        s.session_params.push_back(p.name);
      } else if (contains_any(text, kConnectionAnnotations)) {
        s.connection_params.push_back(p.name);
      }
    }
    if (contains_any(p.name, kModelParamWords)) {
      s.model_params.push_back(p.name);
    } else if (contains_any(p.name, kSessionParamWords)) {
      s.session_params.push_back(p.name);
    } else if (contains_any(p.name, kConnectionParamWords)) {
      s.connection_params.push_back(p.name);
    } else if (contains_any(p.name, kQueryParamWords)) {
      s.query_params.push_back(p.name);
    }
  }
}

// ---------------------------------------------------------------- body scan

struct OrmGroup {
  Words<CallWord, 3> fragments;  // contains any
  std::string_view orm;
};

// Tried top to bottom; the first group that matches decides.
constexpr std::array<OrmGroup, 13> kOrmGroups{{
    {{".objects."}, "django"},
    {{"session."}, "sqlalchemy"},
    {{"pymongo.", "motor_collection."}, "mongodb"},
    {{"redis."}, "redis"},
    {{"Tortoise.", "tortoise."}, "tortoise"},
    {{"MongoEngine", "Document."}, "mongoengine"},
    {{"Beanie", "beanie."}, "beanie"},
    {{"asyncpg."}, "asyncpg"},
    {{"motor.", "motor_database.", "motor_client."}, "motor"},
    {{"redis_pool."}, "aioredis"},
    {{"aiopg.", "aiopg_pool.", "aiopg_connection."}, "aiopg"},
    {{"aiomysql.", "aiomysql_pool.", "aiomysql_connection."}, "aiomysql"},
    {{"databases."}, "databases"},
}};

// No group holds a fragment that an earlier group already takes.
consteval bool groups_reachable() {
  for (std::size_t i = 0; i < kOrmGroups.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (!none_holds_any(kOrmGroups[i].fragments, kOrmGroups[j].fragments)) return false;
  return true;
}
static_assert(groups_reachable());

constexpr std::array<CallWord, 2> kValidationCalls{"validate", "clean"};
constexpr std::array<CallWord, 3> kRelationshipCalls{"select_related", "prefetch_related", "join"};
static_assert(minimal_contains(kValidationCalls) && minimal_contains(kRelationshipCalls));

void classify_orm_call(const std::string& name, DatabaseState& s) {
  for (const OrmGroup& group : kOrmGroups) {
    if (!contains_any(name, group.fragments)) continue;
    s.detected_orm = group.orm;
    s.operations.push_back(name);
    s.orm_methods.push_back(name);
    break;
  }
  if (contains_any(name, kValidationCalls)) s.validation_patterns.push_back(name);
  if (contains_any(name, kRelationshipCalls)) s.relationship_patterns.push_back(name);
}

bool fires(const FunctionFacts& facts) {
  for (std::string_view name : facts.decorator_names) {
    if (equals_any(name, kDatabaseDecorators) || contains_any(name, kDatabaseDecoratorFragments)) return true;
  }
  return database_name(facts.name) || body_touches_database(facts.block);
}

py::Ref optional_text(std::string_view text) { return text.empty() ? py::none() : py::str(text); }

// The DatabaseRecord of a function.
py::Dict analyze_database_function(const FunctionFacts& facts) {
  DatabaseState s;
  apply_name_rules(facts.name, s);
  for (std::string_view name : facts.decorator_names) apply_decorator(name, s);
  apply_parameters(facts, s);
  for_each_statement_call(facts.block, [&](const std::string& name) { classify_orm_call(name, s); });

  py::Dict record = py::Dict::make();
  record.set_str<"function_type">(s.function_type);
  record.set<"crud_type">(optional_text(s.crud_type));
  record.set_str<"detected_orm">(s.detected_orm);
  record.set_bool<"is_model_method">(s.traits[kModelMethod]);
  record.set_bool<"is_crud_operation">(s.traits[kCrud]);
  record.set_bool<"is_query_function">(s.traits[kQuery]);
  record.set_bool<"is_validation_function">(s.traits[kValidation]);
  record.set_bool<"is_migration_function">(s.traits[kMigration]);
  record.set_bool<"is_transaction_function">(s.traits[kTransaction]);
  record.set_bool<"is_async_database">(facts.is_async);
  record.set_bool<"has_database_operations">(!s.operations.empty());
  record.set_bool<"uses_raw_sql">(false);
  record.set_bool<"has_relationships">(!s.relationship_patterns.empty());
  record.set_bool<"has_validation">(!s.validation_patterns.empty());
  record.set<"transaction_type">(optional_text(s.transaction_type));
  record.set<"validation_type">(optional_text(s.validation_type));
  record.set<"model_method_type">(optional_text(s.model_method_type));
  record.set_bool<"has_model_params">(!s.model_params.empty());
  record.set_bool<"has_session_params">(!s.session_params.empty());
  record.set_bool<"has_connection_params">(!s.connection_params.empty());
  record.set_bool<"has_query_params">(!s.query_params.empty());
  record.set<"model_params">(text_list(s.model_params));
  record.set<"session_params">(text_list(s.session_params));
  record.set<"connection_params">(text_list(s.connection_params));
  record.set<"query_params">(text_list(s.query_params));
  record.set<"database_operations">(text_list(s.operations));
  record.set<"orm_methods">(text_list(s.orm_methods));
  record.set<"sql_queries">(py::List::make());
  record.set<"validation_patterns">(text_list(s.validation_patterns));
  record.set<"relationship_patterns">(text_list(s.relationship_patterns));
  return record;
}

}  // namespace

void database_section(const FunctionFacts& facts, py::Dict& record) {
  const bool fired = fires(facts);
  if (fired) record.set<"database_info">(analyze_database_function(facts));
  record.set_bool<"is_database">(fired);
}

}  // namespace ovra::frameworks
