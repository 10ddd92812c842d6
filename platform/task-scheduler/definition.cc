/*
 * Decodes a task definition to UTF-8, walks it once with GLib's markup parser and returns the few
 * facts found on the way. The callbacks share one Walk through the user-data pointer: starts push
 * a name, ends pop it, and text is judged by the name on top. The root element is checked only
 * after the whole document has parsed, so malformed markup is reported first.
 */
#include "platform/task-scheduler/definition.h"

#include <glib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/encoding/utf16.h"

namespace tolvane::platform::task_scheduler {

namespace {

// What the markup walk learns: the root element, its namespace and the two texts it looks for.
struct Walk {
  int depth = 0;
  std::string root;
  std::string root_namespace;
  // Names of the elements open at this point, innermost last; its size equals depth.
  std::vector<std::string> open;
  DefinitionInfo info;
};

void on_start(GMarkupParseContext*, const gchar* name, const gchar** attr_names, const gchar** attr_values,
              gpointer data, GError**) {
  auto* walk = static_cast<Walk*>(data);
  // Only the root's attributes matter. The parser knows nothing of namespaces, so "xmlns" is an
  // ordinary attribute here and a prefixed root such as "t:Task" would not match.
  if (walk->depth == 0) {
    walk->root = name;
    for (int i = 0; attr_names[i]; ++i)
      if (std::string_view(attr_names[i]) == "xmlns") walk->root_namespace = attr_values[i];
  }
  walk->open.emplace_back(name);
  if (std::string_view(name) == "LogonTrigger") walk->info.logon_trigger = true;
  ++walk->depth;
}

void on_end(GMarkupParseContext*, const gchar*, gpointer data, GError**) {
  auto* walk = static_cast<Walk*>(data);
  walk->open.pop_back();
  --walk->depth;
}

void on_text(GMarkupParseContext*, const gchar* text, gsize len, gpointer data, GError**) {
  auto* walk = static_cast<Walk*>(data);
  if (walk->open.empty()) return;
  // The text is appended because one element's content can arrive in several pieces, and taken by
  // length because it is not null-terminated.
  if (walk->open.back() == "RunLevel") walk->info.run_level.append(text, len);
  if (walk->open.back() == "Command") walk->info.command.append(text, len);
}

}  // namespace

Result<std::string> utf16le_to_utf8(std::string_view bytes) {
  // The size is tested first, so the two mark bytes are read only when they exist.
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xFE)
    return fail("The task XML is not UTF-16 text with its byte-order mark.");
  auto text = encoding::utf8_from_utf16le_strict(bytes.substr(2));
  if (!text) return fail("The task XML is not valid UTF-16 text.");
  return std::move(*text);
}

Result<DefinitionInfo> check_definition(std::string_view bytes) {
  auto text = utf16le_to_utf8(bytes);
  if (!text) return std::unexpected(std::move(text).error());
  GMarkupParser parser{};
  parser.start_element = on_start;
  parser.end_element = on_end;
  parser.text = on_text;
  Walk walk;
  // The context is declared after the walk it points to, so it is freed first, on every return
  // path.
  std::unique_ptr<GMarkupParseContext, decltype(&g_markup_parse_context_free)> ctx(
      g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &walk, nullptr), g_markup_parse_context_free);
  GError* error = nullptr;
  // Finishing the parse catches elements left open. It is skipped once parsing has failed, so the
  // error is set at most once.
  bool parsed = g_markup_parse_context_parse(ctx.get(), text->data(), static_cast<gssize>(text->size()), &error) &&
                g_markup_parse_context_end_parse(ctx.get(), &error);
  if (!parsed) {
    // The message is copied before the error that owns it is freed.
    std::string why = error ? error->message : "unknown markup error";
    if (error) g_error_free(error);
    return fail("The task XML is malformed: " + why);
  }
  if (walk.root != "Task" || walk.root_namespace != kTaskNamespace)
    return fail("The task XML has no root Task element in the task namespace.");
  return walk.info;
}

}  // namespace tolvane::platform::task_scheduler
