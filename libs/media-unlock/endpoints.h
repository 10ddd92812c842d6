// Where the streaming checks send their requests: the base address (scheme and host) of every
// service endpoint, a setting handed to the library with the check client. The defaults are the
// services' public hosts over HTTPS; tests point them all at one stub. Each check appends its own
// fixed path and query. Two values are not addresses: the speed-test address is whole (its token is
// the service's fixed one), and the Disney+ device API's client token, which the API wants on every
// request; it is a public identifier of the service's web client, sent only to that API and never
// logged.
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
  std::string bahamut_web = "https://ani.gamer.com.tw";
  std::string netflix_web = "https://www.netflix.com";
  std::string netflix_speedtest =
      "https://api.fast.com/netflix/speedtest/v2?https=true&token=Rk3vQ8sLwP2nYd7JtB5xHc9mUa4eZg6F&urlCount=5";
  std::string disney_api = "https://disney.api.edge.bamgrid.com";
  std::string disney_site = "https://disneyplus.com";
  std::string disney_page = "https://www.disneyplus.com";
  std::string disney_device_api_token =
      "Tq7WmXe2Lpa9VcYd3HkNs8RbJfu.Pk2hGv9xNw4Qa7LmTz1RcE6yDs3Uf8BjKo5VnXi0Wq2";
  std::string prime_web = "https://www.primevideo.com";
  std::string spotify_web = "https://www.spotify.com";
  std::string tiktok_web = "https://www.tiktok.com";
};

}  // namespace tolvane::media_unlock
