// E-mail: Django mail, Flask-Mail, fastapi-mail, SendGrid, Mailgun, Postmark,
// Amazon SES and smtplib. Flag: `is_email`, with `email_info` when it fires.
// Example: `def send_welcome_email(to, subject, body): send_mail(...)` is a
// "sender" of email_system "django" with recipient, subject and content
// parameters.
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

// A decorator name containing one of these.
constexpr std::array<NameWord, 9> kEmailDecoratorFragments{
    "mail", "notification", "message", "smtp", "sendgrid", "postmark", "ses", "newsletter", "template",
};
static_assert(minimal_contains(kEmailDecoratorFragments));

// Function names: "send_" with one of these; a prefix or suffix; "template",
// "queue", "process_" or "handle_" with "mail"; a validation prefix; one of
// the fragments; or one of the names.
constexpr std::array<NameWord, 3> kSentWords{"mail", "message", "notification"};
constexpr std::array<NameWord, 4> kEmailNamePrefixes{"email_", "mail_", "notify_", "message_"};
constexpr std::array<NameWord, 4> kEmailNameSuffixes{"_email", "_mail", "_notification", "_message"};
constexpr std::array<NameWord, 3> kValidationPrefixes{"validate_email", "verify_email", "confirm_email"};
constexpr std::array<NameWord, 2> kHandledWords{"mail", "notification"};
constexpr std::array<NameWord, 8> kEmailNameFragments{
    "newsletter", "subscription", "unsubscribe", "smtp", "sendgrid", "mailgun", "postmark", "ses",
};
constexpr std::array<NameWord, 4> kEmailNames{"mail", "email", "notify", "message"};
static_assert(minimal_prefixes(kEmailNamePrefixes) && minimal_suffixes(kEmailNameSuffixes) &&
              minimal_prefixes(kValidationPrefixes) && minimal_contains(kEmailNameFragments) &&
              minimal_equals(kEmailNames));
static_assert(none_holds_any(kEmailNamePrefixes, kEmailNameFragments) &&
              none_holds_any(kEmailNameSuffixes, kEmailNameFragments) &&
              none_holds_any(kValidationPrefixes, kEmailNameFragments) &&
              none_holds_any(kEmailNames, kEmailNameFragments));

bool email_name(std::string_view name) {
  const bool mail = contains(name, "mail");
  return (name.starts_with("send_") && contains_any(name, kSentWords)) ||
         starts_with_any(name, kEmailNamePrefixes) || ends_with_any(name, kEmailNameSuffixes) ||
         (mail && contains(name, "template")) || starts_with_any(name, kValidationPrefixes) ||
         (mail && name.starts_with("process_")) ||
         (name.starts_with("handle_") && contains_any(name, kHandledWords)) || (mail && contains(name, "queue")) ||
         contains_any(name, kEmailNameFragments) || equals_any(name, kEmailNames);
}

// A call or attribute name containing one of these does e-mail work...
constexpr std::array<CallWord, 4> kEmailCallFragments{"mailgun.", "postmarker.", "smtplib.", "email_validator"};
// ...and so does one containing "send" with one of these, or one of the
// subscription words alone (the pairs are in `is_email_call`).
constexpr std::array<CallWord, 3> kSendWords{"mail", "message", "notification"};
constexpr std::array<CallWord, 2> kSubscriptionWords{"subscribe", "newsletter"};
constexpr std::array<CallWord, 2> kTemplateCalls{"render_template", "template.render"};
static_assert(minimal_contains(kEmailCallFragments) && minimal_contains(kSubscriptionWords));

bool is_email_call(std::string_view text) {
  const bool mail = contains(text, "mail");
  return contains_any(text, kEmailCallFragments) || (contains(text, "requests.post") && contains(text, "mailgun")) ||
         (mail && contains_any(text, kTemplateCalls)) || (contains(text, "send") && contains_any(text, kSendWords)) ||
         contains_any(text, kSubscriptionWords) || (mail && contains(text, "queue"));
}

// ---------------------------------------------------------------- record state

enum System { kDjango, kFlaskMail, kFastapiMail, kSendgrid, kMailgun, kPostmark, kAwsSes, kSmtp, kSystemCount };

enum ParamKind { kRecipient, kSubject, kContent, kTemplate, kAttachment, kParamKindCount };

struct EmailParam {
  std::string name;
  std::string_view type;  // empty: no `param_type`
};

struct EmailState {
  std::string_view email_system = "unknown";
  std::string_view email_type = "unknown";
  std::array<bool, kSystemCount> systems{};
  bool is_notification = false, is_newsletter = false;
  bool has_attachments = false, has_html_content = false;
  std::array<bool, kParamKindCount> param_kinds{};
  std::vector<EmailParam> params;
  std::vector<std::string> operations, templates, validations, queues, services;

  void set_system(std::string_view name, System system) {
    email_system = name;
    systems[system] = true;
  }
};

// ---------------------------------------------------------------- name rules

void apply_name_rules(std::string_view name, EmailState& s) {
  if (name.starts_with("send_")) {
    if (contains(name, "notification")) {
      s.email_type = "notification";
      s.is_notification = true;
    } else if (contains(name, "newsletter")) {
      s.email_type = "newsletter";
      s.is_newsletter = true;
    } else if (contains(name, "template")) {
      s.email_type = "template";
    } else {
      s.email_type = "sender";
    }
  } else if (name.starts_with("validate_") || name.starts_with("verify_")) {
    s.email_type = "validation";
  } else if (name.starts_with("process_") || name.starts_with("handle_")) {
    s.email_type = "processor";
  } else if (contains(name, "template")) {
    s.email_type = "template";
  } else if (contains(name, "queue")) {
    s.email_type = "queue";
  } else if (contains(name, "newsletter") || contains(name, "subscription")) {
    s.email_type = "newsletter";
    s.is_newsletter = true;
  } else if (contains(name, "notification") || contains(name, "notify")) {
    s.email_type = "notification";
    s.is_notification = true;
  }
}

// ---------------------------------------------------------------- decorator rules

struct DecoratorName {
  Words<NameWord, 2> names;  // equals
  std::string_view system;
  System flag;
};

constexpr std::array<DecoratorName, 3> kDecoratorNames{{
    {{"require_email_confirmation", "email_required"}, "django", kDjango},
    {{"mail_required", "email_template"}, "flask-mail", kFlaskMail},
    {{"email_handler", "mail_handler"}, "fastapi-mail", kFastapiMail},
}};

struct DecoratorFragment {
  NameWord fragment;  // contains
  std::string_view system;
  System flag;
};

// Tried after the exact names, top to bottom.
constexpr std::array<DecoratorFragment, 5> kDecoratorFragments{{
    {"sendgrid", "sendgrid", kSendgrid},
    {"mailgun", "mailgun", kMailgun},
    {"postmark", "postmark", kPostmark},
    {"ses", "aws-ses", kAwsSes},
    {"smtp", "smtp", kSmtp},
}};

void apply_decorator(std::string_view name, EmailState& s) {
  for (const DecoratorName& row : kDecoratorNames) {
    if (equals_any(name, row.names)) return s.set_system(row.system, row.flag);
  }
  for (const DecoratorFragment& row : kDecoratorFragments) {
    if (contains(name, row.fragment.text)) return s.set_system(row.system, row.flag);
  }
  if (contains(name, "template")) return;
  if (contains(name, "notification")) {
    s.is_notification = true;
  } else if (contains(name, "newsletter")) {
    s.is_newsletter = true;
  }
}

// ---------------------------------------------------------------- parameter rules

struct ParamRow {
  Words<NameWord, 5> words;  // contains any
  std::string_view type;
  ParamKind kind;
};

// The first matching row classifies a parameter.
constexpr std::array<ParamRow, 5> kParamRows{{
    {{"recipient", "to", "email", "address"}, "recipient", kRecipient},
    {{"subject", "title"}, "subject", kSubject},
    {{"content", "body", "message", "text", "html"}, "content", kContent},
    {{"template"}, "template", kTemplate},
    {{"attachment", "file"}, "attachment", kAttachment},
}};

void apply_parameters(const FunctionFacts& facts, EmailState& s) {
  const auto& parameters = facts.parameters();
  if (!parameters) return;
  for (const Parameter& p : *parameters) {
    if (p.name == "self") continue;
    EmailParam& param = s.params.emplace_back(EmailParam{p.name, {}});
    for (const ParamRow& row : kParamRows) {
      if (!contains_any(p.name, row.words)) continue;
      param.type = row.type;
      s.param_kinds[row.kind] = true;
      if (row.kind == kContent && contains(p.name, "html")) s.has_html_content = true;
      if (row.kind == kAttachment) s.has_attachments = true;
      break;
    }
  }
}

// ---------------------------------------------------------------- body scan

struct SystemRow {
  Words<CallWord, 6> fragments;  // contains any
  std::string_view system;
  System flag;
  bool service;  // the call is a service call too
};

// Tried top to bottom; the first row that matches decides.
constexpr std::array<SystemRow, 8> kSystems{{
    {{"send_mail", "EmailMessage", "send_mass_mail", "EmailMultiAlternatives", "get_connection", "mail_admins"},
     "django", kDjango, false},
    {{"mail.send", "mail.connect", "flask_mail"}, "flask-mail", kFlaskMail, false},
    {{"FastMail", "MessageSchema", "fastapi_mail"}, "fastapi-mail", kFastapiMail, false},
    {{"sendgrid", "sg.send", "SendGridAPIClient", "sg.client"}, "sendgrid", kSendgrid, true},
    {{"mailgun"}, "mailgun", kMailgun, true},
    {{"postmark", "PMMail", "PostmarkClient"}, "postmark", kPostmark, true},
    {{"ses.send", "boto3.client"}, "aws-ses", kAwsSes, true},
    {{"smtplib"}, "smtp", kSmtp, false},
}};

// No row holds a fragment that an earlier row already takes.
consteval bool systems_reachable() {
  for (std::size_t i = 0; i < kSystems.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (!none_holds_any(kSystems[i].fragments, kSystems[j].fragments)) return false;
  return true;
}
static_assert(systems_reachable());

constexpr std::array<CallWord, 2> kValidationCalls{"validate_email", "is_valid_email"};
constexpr std::array<CallWord, 2> kHtmlCalls{"html", "HTML"};

void classify_email_call(const std::string& name, EmailState& s) {
  for (const SystemRow& row : kSystems) {
    if (!contains_any(name, row.fragments)) continue;
    s.set_system(row.system, row.flag);
    s.operations.push_back(name);
    if (row.service) s.services.push_back(name);
    break;
  }
  if (contains_any(name, kTemplateCalls)) s.templates.push_back(name);
  if (contains_any(name, kValidationCalls)) s.validations.push_back(name);
  if (contains(name, "queue") && contains(name, "mail")) s.queues.push_back(name);
  if (contains_any(name, kHtmlCalls)) s.has_html_content = true;
  if (contains(name, "attach")) s.has_attachments = true;
}

bool fires(const FunctionFacts& facts) {
  for (std::string_view name : facts.decorator_names) {
    if (contains_any(name, kEmailDecoratorFragments)) return true;
  }
  return email_name(facts.name) ||
         any_statement_name(facts.block, [](std::string_view name) { return is_email_call(name); });
}

py::List email_params(const std::vector<EmailParam>& params) {
  py::List list = py::List::make();
  for (const EmailParam& p : params) {
    py::Dict entry = py::Dict::make();
    entry.set_str<"name">(p.name);
    if (!p.type.empty()) entry.set_str<"param_type">(p.type);
    list.append(entry);
  }
  return list;
}

py::Dict email_record(const FunctionFacts& facts) {
  EmailState s;
  apply_name_rules(facts.name, s);
  for (std::string_view name : facts.decorator_names) apply_decorator(name, s);
  apply_parameters(facts, s);
  for_each_statement_call(facts.block, [&](const std::string& name) { classify_email_call(name, s); });

  py::Dict record = py::Dict::make();
  record.set_str<"email_system">(s.email_system);
  record.set_str<"email_type">(s.email_type);
  record.set_bool<"is_django_email">(s.systems[kDjango]);
  record.set_bool<"is_flask_mail">(s.systems[kFlaskMail]);
  record.set_bool<"is_fastapi_mail">(s.systems[kFastapiMail]);
  record.set_bool<"is_sendgrid">(s.systems[kSendgrid]);
  record.set_bool<"is_mailgun">(s.systems[kMailgun]);
  record.set_bool<"is_postmark">(s.systems[kPostmark]);
  record.set_bool<"is_aws_ses">(s.systems[kAwsSes]);
  record.set_bool<"is_smtp">(s.systems[kSmtp]);
  record.set_bool<"is_template_email">(!s.templates.empty());
  record.set_bool<"is_notification">(s.is_notification);
  record.set_bool<"is_newsletter">(s.is_newsletter);
  record.set_bool<"is_email_validation">(!s.validations.empty());
  record.set_bool<"is_async_email">(facts.is_async);
  record.set_bool<"has_attachments">(s.has_attachments);
  record.set_bool<"has_html_content">(s.has_html_content);
  record.set_bool<"has_email_queue">(!s.queues.empty());
  record.set_bool<"has_recipient_params">(s.param_kinds[kRecipient]);
  record.set_bool<"has_subject_params">(s.param_kinds[kSubject]);
  record.set_bool<"has_content_params">(s.param_kinds[kContent]);
  record.set_bool<"has_template_params">(s.param_kinds[kTemplate]);
  record.set_bool<"has_attachment_params">(s.param_kinds[kAttachment]);
  record.set<"email_params">(email_params(s.params));
  record.set<"email_operations">(text_list(s.operations));
  record.set<"template_operations">(text_list(s.templates));
  record.set<"validation_operations">(text_list(s.validations));
  record.set<"queue_operations">(text_list(s.queues));
  record.set<"service_operations">(text_list(s.services));
  return record;
}

}  // namespace

void email_section(const FunctionFacts& facts, py::Dict& record) {
  const bool fired = fires(facts);
  if (fired) record.set<"email_info">(email_record(facts));
  record.set_bool<"is_email">(fired);
}

}  // namespace ovra::frameworks
