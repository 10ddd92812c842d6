// Where the streaming checks send their requests: the base address (scheme and host) of every
// service endpoint, a setting handed to the library with the check client. The defaults are the
// services' public hosts over HTTPS; tests point them all at one stub. Each check appends its own
// fixed path and query.
#pragma once

#include <string>

namespace tolvane::media_unlock {

struct UnlockEndpoints {
  std::string bilibili_api = "https://api.bilibili.com";
  std::string chatgpt_web = "https://chatgpt.com";
  std::string chatgpt_api = "https://api.openai.com";
  std::string claude_web = "https://claude.ai";
  std::string gemini_web = "https://gemini.google.com";
  std::string youtube_web = "https://www.youtube.com";
};

}  // namespace tolvane::media_unlock
