#pragma once
// The chat page that the relay serves to browsers at GET / of its WebSocket
// port: one HTML document with its style and script inline, which joins the
// room over ws:// or wss:// of the address it was served from. The page is
// built into the program from web/chat.html, chat.css and chat.js
// (web/embedPage.cmake); nothing it shows is fetched from elsewhere.
//
// The server sends it with these headers:
//   Content-Type: chatPageContentType(), "text/html; charset=utf-8"
//   Content-Security-Policy: chatPageSecurityPolicy(), which is
//     default-src 'none'; script-src 'sha256-S'; style-src 'sha256-C';
//     connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none';
//     frame-ancestors 'none'
//   where S and C are the base64 SHA-256 of the inline script and style,
//   computed when the page is built: only they run, 'self' admits the
//   page's own ws:// or wss:// origin, data: its icon.
//   X-Content-Type-Options: nosniff
//   Cache-Control: no-store (so that a new build's page is never mixed with
//   an old one's cached copy)

#include <string_view>

namespace quorvel {

std::string_view chatPage();
std::string_view chatPageContentType();
std::string_view chatPageSecurityPolicy();

}  // namespace quorvel
