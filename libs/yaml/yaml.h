// The project's YAML layer on libyaml. API in brief:
//
//   Document::parse(text)          flat event list of the first document, positions, styles, tags,
//                                  anchors/aliases unexpanded, syntax error kept beside the events
//   Budget(doc), enter/leave/follow  nesting (128) and alias replay (100 x events) limits for readers
//                                  that walk a Document by index (typed records: settings, profiles)
//   parse(text) / load(doc)        -> Value: null, bool, Number, text (with its style), sequence,
//                                  order-keeping Mapping (insert in place / append, swap `remove`,
//                                  `shift_remove`, hashed lookup for big mappings), Tagged
//   apply_merge(value)             resolves "<<" merge keys where callers want them resolved
//   Emitter / to_string(value)     block-style writer with per-scalar styles and the text rule
//
// Errors of readers are `ReadError` (message, path, position; `text()` gives
// "path: message at line L column C").
#pragma once

#include "libs/yaml/budget.h"    // IWYU pragma: export
#include "libs/yaml/document.h"  // IWYU pragma: export
#include "libs/yaml/emitter.h"   // IWYU pragma: export
#include "libs/yaml/scalar.h"    // IWYU pragma: export
#include "libs/yaml/value.h"     // IWYU pragma: export
