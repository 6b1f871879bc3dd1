/*
 * Builds the service's HTML pages as UTF-8 bytes from string templates. A page function makes the
 * markup of its main part and hands it to frame(), which adds the header, the style sheet and,
 * where one is given, an inline script under the caller's nonce. fill() and frame()'s body
 * arguments take markup as it is, so escaping has to happen before text gets there. Nothing is
 * kept between calls: a page depends on its arguments alone. The browser scripts find their data
 * through element ids and data attributes written by watch() and library(), so markup and scripts
 * have to change together.
 */
#include "pages/pages.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace tamsel::server::pages {

namespace {

// The house look: ink background, cream type, red accents.
const char* const styleSheet = R"CSS(
:root{--ink:#0A0B0D;--cream:#F4F1EA;--red:#D92B14;--line:rgba(244,241,234,.14);--soft:rgba(244,241,234,.62);color-scheme:dark}
*{box-sizing:border-box}
html,body{margin:0;background:var(--ink);color:var(--cream)}
body{font:16px/1.5 "Hanken Grotesk",system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;min-height:100vh}
header{display:flex;align-items:center;gap:.7rem;padding:1rem 1.5rem;border-bottom:1px solid var(--line)}
.brand{font-family:Anton,Impact,"Arial Narrow Bold",sans-serif;font-size:1.5rem;letter-spacing:.05em;text-transform:uppercase;color:var(--cream);text-decoration:none}
.eye{width:.8rem;height:.8rem;border-radius:50%;background:var(--red);box-shadow:0 0 0 3px rgba(217,43,20,.25)}
header .spacer{flex:1}
header a.plain{color:var(--soft);text-decoration:none;font-size:.95rem}
main{max-width:76rem;margin:0 auto;padding:2rem 1.5rem 4rem}
h1{font-family:Anton,Impact,"Arial Narrow Bold",sans-serif;font-weight:400;text-transform:uppercase;letter-spacing:.02em;font-size:2.6rem;line-height:1.05;margin:0 0 1rem}
h2{font-size:.85rem;text-transform:uppercase;letter-spacing:.12em;color:var(--soft);margin:0 0 .8rem}
a{color:var(--cream)}
p{margin:0 0 1rem}
.soft{color:var(--soft)}
.card{background:#121418;border:1px solid var(--line);border-radius:1rem;padding:1.6rem}
.narrow{max-width:34rem;margin:3rem auto}
.note{border-left:3px solid var(--red);background:rgba(217,43,20,.08);padding:.7rem 1rem;margin:1.2rem 0;border-radius:0 .5rem .5rem 0}
.problem{color:#ff9a88;font-weight:600}
label{display:block;font-weight:600;margin:0 0 .4rem}
input[type=text]{width:100%;padding:.8rem 1rem;border-radius:.6rem;border:1px solid rgba(244,241,234,.28);background:#0f1114;color:var(--cream);font:inherit}
input[type=text]:focus{outline:2px solid var(--red);outline-offset:1px}
button.primary{margin-top:1.2rem;background:var(--red);color:var(--cream);border:0;border-radius:999px;padding:.8rem 1.8rem;font:inherit;font-weight:700;cursor:pointer}
button.primary:hover{filter:brightness(1.1)}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(15rem,1fr));gap:1.2rem}
.tile{display:block;text-decoration:none;color:inherit;background:#121418;border:1px solid var(--line);border-radius:.9rem;overflow:hidden}
.tile:hover{border-color:rgba(217,43,20,.7)}
.thumb{aspect-ratio:16/9;background:#050607 center/cover no-repeat;display:flex;align-items:center;justify-content:center}
.thumb img{width:100%;height:100%;object-fit:cover;display:block}
.tile .meta{padding:.8rem 1rem}
.tile .when{font-weight:600}
.badge{display:inline-block;font-size:.78rem;font-weight:700;letter-spacing:.06em;text-transform:uppercase;padding:.1rem .55rem;border-radius:999px;border:1px solid var(--line);color:var(--soft)}
.badge.live{border-color:var(--red);color:var(--cream);background:rgba(217,43,20,.25)}
.watch{display:grid;grid-template-columns:minmax(0,1fr) 19rem;gap:1.5rem;align-items:start}
@media (max-width:62rem){.watch{grid-template-columns:1fr}}
.stage{position:relative;background:#000;border-radius:.9rem;overflow:hidden;border:1px solid var(--line)}
.stage video{display:block;width:100%;height:auto;max-height:78vh;background:#000}
.stage canvas{position:absolute;left:0;top:0;width:100%;height:100%;pointer-events:none}
.clicks ol{list-style:none;margin:0;padding:0;max-height:60vh;overflow:auto}
.clicks li button{display:flex;gap:.8rem;width:100%;text-align:left;background:transparent;color:var(--cream);border:0;border-bottom:1px solid var(--line);padding:.55rem .2rem;font:inherit;cursor:pointer}
.clicks li button:hover{background:rgba(217,43,20,.14)}
.clicks .time{font-variant-numeric:tabular-nums;color:var(--red);font-weight:700;min-width:3.6rem}
.uploading{display:flex;gap:1.2rem;align-items:center}
.pulse{width:1rem;height:1rem;border-radius:50%;background:var(--red);animation:pulse 1.2s ease-in-out infinite}
@keyframes pulse{50%{opacity:.3;transform:scale(.8)}}
.links{margin-top:1.5rem;font-size:.92rem}
.links a{margin-right:1rem;color:var(--soft)}
)CSS";

// Drives the watch page: the pointer track drawn over the movie in step with playback, and the
// clicks listed so that choosing one seeks the movie there. Reads only the recording's own files.
const char* const watchScript = R"JS(
(() => {
  const body = document.body;
  const id = body.dataset.id;
  const video = document.getElementById('video');
  const canvas = document.getElementById('overlay');
  const list = document.getElementById('clicks');
  if (!video || !canvas) return;
  const ctx = canvas.getContext('2d');
  let points = [], clicks = [], frames = 0, raf = 0;
  const num = v => typeof v === 'number' && isFinite(v);
  const triples = a => Array.isArray(a)
    ? a.filter(p => Array.isArray(p) && p.length >= 3 && num(p[0]) && num(p[1]) && num(p[2])).sort((p, q) => p[0] - q[0])
    : [];
  const clock = t => {
    t = Math.max(0, t);
    const m = Math.floor(t / 60);
    return m + ':' + (t - m * 60).toFixed(1).padStart(4, '0');
  };

  // Where the movie's picture lies inside the element (letterboxed when the shapes differ).
  function frameRect(w, h) {
    const vw = video.videoWidth || +body.dataset.width, vh = video.videoHeight || +body.dataset.height;
    if (!vw || !vh) return {x: 0, y: 0, w, h};
    const s = Math.min(w / vw, h / vh);
    return {x: (w - vw * s) / 2, y: (h - vh * s) / 2, w: vw * s, h: vh * s};
  }

  // The pointer at movie time t: the latest sample, eased towards the next when it is close.
  function pointerAt(t) {
    if (!points.length || t < points[0][0]) return null;
    let lo = 0, hi = points.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (points[mid][0] <= t) lo = mid; else hi = mid - 1;
    }
    const p = points[lo], q = points[lo + 1];
    if (q && q[0] > p[0] && q[0] - p[0] <= 0.5) {
      const k = (t - p[0]) / (q[0] - p[0]);
      return [p[1] + (q[1] - p[1]) * k, p[2] + (q[2] - p[2]) * k];
    }
    return [p[1], p[2]];
  }

  function draw() {
    const dpr = window.devicePixelRatio || 1;
    const w = Math.round(canvas.clientWidth * dpr), h = Math.round(canvas.clientHeight * dpr);
    if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
    ctx.clearRect(0, 0, w, h);
    if (!points.length) return;
    const r = frameRect(w, h), t = video.currentTime;
    const X = x => r.x + x * r.w, Y = y => r.y + y * r.h;
    ctx.lineCap = 'round';
    let prev = null;
    for (const p of points) {
      if (p[0] > t) break;
      if (prev && p[0] >= t - 1.5) {
        ctx.strokeStyle = `rgba(217,43,20,${(0.85 * (1 - (t - p[0]) / 1.5)).toFixed(3)})`;
        ctx.lineWidth = 4 * dpr;
        ctx.beginPath(); ctx.moveTo(X(prev[1]), Y(prev[2])); ctx.lineTo(X(p[1]), Y(p[2])); ctx.stroke();
      }
      prev = p;
    }
    for (const c of clicks) {
      const age = t - c[0];
      if (age < 0 || age > 0.8) continue;
      ctx.strokeStyle = `rgba(217,43,20,${(1 - age / 0.8).toFixed(3)})`;
      ctx.lineWidth = 3 * dpr;
      ctx.beginPath(); ctx.arc(X(c[1]), Y(c[2]), (10 + 40 * age) * dpr, 0, 2 * Math.PI); ctx.stroke();
    }
    const here = pointerAt(t);
    if (!here) return;
    ctx.fillStyle = '#D92B14'; ctx.strokeStyle = '#F4F1EA'; ctx.lineWidth = 2.5 * dpr;
    ctx.beginPath(); ctx.arc(X(here[0]), Y(here[1]), 9 * dpr, 0, 2 * Math.PI); ctx.fill(); ctx.stroke();
    body.dataset.overlayFrames = String(++frames);
  }

  const loop = () => { draw(); raf = !video.paused && !video.ended ? requestAnimationFrame(loop) : 0; };
  video.addEventListener('play', () => { if (!raf) loop(); });
  for (const e of ['pause', 'seeked', 'timeupdate', 'loadeddata']) video.addEventListener(e, draw);
  window.addEventListener('resize', draw);
  video.addEventListener('loadedmetadata', () => {
    body.dataset.videoDuration = String(video.duration);
    const start = parseFloat(new URLSearchParams(location.search).get('t'));
    if (isFinite(start) && start > 0) video.currentTime = start;
    draw();
  });
  video.addEventListener('error', () => { body.dataset.videoError = String(video.error && video.error.code); });

  function showClicks(items) {
    list.replaceChildren();
    for (const c of items) {
      const button = document.createElement('button');
      button.type = 'button';
      const time = document.createElement('span');
      time.className = 'time';
      time.textContent = clock(c.t);
      const label = document.createElement('span');
      label.textContent = c.text || 'Click';
      button.append(time, label);
      button.addEventListener('click', () => { video.currentTime = c.t; draw(); });
      const li = document.createElement('li');
      li.append(button);
      list.append(li);
    }
    document.getElementById('no-clicks').hidden = items.length > 0;
    body.dataset.clickCount = String(items.length);
  }

  const get = name => fetch(`/r/${id}/${name}`).then(r => (r.ok ? r.json() : null)).catch(() => null);
  Promise.all([
    body.dataset.cursor === 'yes' ? get('cursor.json') : null,
    body.dataset.events === 'yes' ? get('events.json') : null,
  ]).then(([cursor, events]) => {
    if (cursor && typeof cursor === 'object') { points = triples(cursor.points); clicks = triples(cursor.clicks); }
    body.dataset.cursorPoints = String(points.length);
    const items = Array.isArray(events)
      ? events.filter(e => e && num(e.t)).map(e => ({t: e.t, text: typeof e.text === 'string' ? e.text : ''}))
      : clicks.map(c => ({t: c[0], text: ''}));
    showClicks(items.sort((a, b) => a.t - b.t));
    draw();
  });
})();
)JS";

// Turns the UTC times of the library into the reader's own clock.
const char* const libraryScript = R"JS(
for (const el of document.querySelectorAll('time[datetime]')) {
  const d = new Date(el.getAttribute('datetime'));
  if (!isNaN(d)) el.textContent = d.toLocaleString(undefined, {dateStyle: 'medium', timeStyle: 'short'});
}
)JS";

// Puts the values in place of their {{keys}} in one pass, so that no value is ever read as a key.
QString fill(const QString& text, std::initializer_list<std::pair<const char*, QString>> values) {
    // Copies the text between keys and appends the values to a separate string that is never
    // searched again. A workspace named "{{csrf}}" therefore shows up as those eight characters
    // and does not pull in the form's token. A key may occur several times, as {{w}} does on the
    // watch page, and each occurrence is replaced.
    QString out;
    // A guess at the final length that saves regrowing for short values; a longer result still
    // grows as needed.
    out.reserve(text.size() * 2);
    qsizetype pos = 0;
    while (pos < text.size()) {
        const qsizetype open = text.indexOf(QLatin1String("{{"), pos);
        if (open < 0)
            break;
        out += QStringView(text).sliced(pos, open - pos);
        const qsizetype close = text.indexOf(QLatin1String("}}"), open);
        // The key keeps its braces, since the callers list their keys in that form. With no
        // closing braces left the key is empty, matches nothing in the list and is handled like an
        // unknown one.
        const QStringView key = close < 0 ? QStringView() : QStringView(text).sliced(open, close + 2 - open);
        const auto* found = std::find_if(values.begin(), values.end(),
                                         [&](const auto& v) { return key == QLatin1String(v.first); });
        // An unknown key is not an error: only its two opening braces are copied and the search
        // goes on right behind them. In "{{x {{id}}" the first candidate is the whole text, which
        // no caller lists; after the step of two characters the inner {{id}} is found and
        // replaced. Moving at least two characters each time also makes sure the loop ends.
        if (found == values.end()) {
            out += QLatin1String("{{");
            pos = open + 2;
            continue;
        }
        out += found->second;
        pos = close + 2;
    }
    // The rest after the last key, or the whole text if it holds none.
    out += QStringView(text).sliced(pos);
    return out;
}

// Puts a main part into the common page. Only the title is escaped here, so callers pass it raw;
// main, bodyAttributes and headExtra are markup and must arrive ready. bodyAttributes has to begin
// with a space, because {{attrs}} follows the tag name directly. The nonce matters only together
// with a script.
QString frame(const QString& title, const QString& main, const QString& bodyAttributes = {},
              const QString& headExtra = {}, const QString& script = {}, const QString& nonce = {}) {
    // The script stands after the main part on purpose: it looks up its elements as soon as it
    // runs, and they exist only once the parser has passed them.
    QString page = QStringLiteral(
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
        "<meta name=\"robots\" content=\"noindex\"><title>{{title}} · "
        "Tamsel</title>{{head}}<style>{{css}}</style>"
        "</head><body{{attrs}}><header><span class=\"eye\"></span><a class=\"brand\" "
        "href=\"/home\">Tamsel</a>"
        "<span class=\"spacer\"></span><a class=\"plain\" href=\"/home\">Your recordings</a></header>"
        "<main>{{main}}</main>{{script}}</body></html>\n");
    // A page without script gets no script element at all. Otherwise the nonce here must be the
    // one named in the response's Content-Security-Policy, or the browser refuses to run the
    // script.
    const QString scriptTag = script.isEmpty()
                                  ? QString()
                                  : QStringLiteral("<script nonce=\"") + nonce + QStringLiteral("\">") +
                                        script + QStringLiteral("</script>");
    // The style sheet and the scripts contain double braces of their own, for instance where a
    // media query closes. As values they are not searched, so those stay intact; pasted into the
    // template they would be taken for parts of keys.
    return fill(page, {{"{{title}}", escape(title)},
                       {"{{head}}", headExtra},
                       {"{{css}}", QString::fromUtf8(styleSheet)},
                       {"{{attrs}}", bodyAttributes},
                       {"{{main}}", main},
                       {"{{script}}", scriptTag}});
}

// The machine-readable time for the datetime attribute. 1700000000.5 becomes 1700000000500
// milliseconds and then "2023-11-14T22:13:20Z"; this format drops the fraction. The Z at the end
// tells the browser's Date that the time is UTC, without which it would read it as local time.
QString isoTime(double unixSeconds) {
    return QDateTime::fromMSecsSinceEpoch(qint64(unixSeconds * 1000), Qt::UTC).toString(Qt::ISODate);
}

// The time as people see it before, or without, the script: 1700000000 gives "14 Nov 2023, 22:13
// UTC". libraryScript later replaces the text of time elements with the reader's local time. The
// watch page's title is not such an element and stays in UTC.
QString readableTime(double unixSeconds) {
    return QDateTime::fromMSecsSinceEpoch(qint64(unixSeconds * 1000), Qt::UTC)
               .toString(QStringLiteral("d MMM yyyy, HH:mm")) +
           QStringLiteral(" UTC");
}

} // namespace

// Each character is looked at once, so the ampersand of a fresh entity is not escaped again: "a<b"
// gives "a&lt;b". Calling it twice on the same text does change it, "&lt;" becoming "&amp;lt;", so
// a value is escaped once, at the point where it enters markup.
QString escape(QStringView text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out += QStringLiteral("&amp;");
            break;
        case u'<':
            out += QStringLiteral("&lt;");
            break;
        case u'>':
            out += QStringLiteral("&gt;");
            break;
        case u'"':
            out += QStringLiteral("&quot;");
            break;
        // Needed for attribute values written in single quotes; the numeric form is understood by
        // every HTML version.
        case u'\'':
            out += QStringLiteral("&#39;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString clockText(double seconds) {
    // Rounds to whole seconds before splitting, so that 59.6 gives "1:00" and not "0:60".
    // Negative, infinite and not-a-number durations count as 0 and give "0:00".
    const qint64 total = std::isfinite(seconds) && seconds > 0 ? qint64(std::llround(seconds)) : 0;
    const qint64 h = total / 3600, m = (total / 60) % 60, s = total % 60;
    // Minutes get a leading zero only behind hours: 3725 seconds are 1 hour, 62 % 60 = 2 minutes
    // and 5 seconds, "1:02:05", while 125 seconds are "2:05".
    if (h > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QLatin1Char('0'))
            .arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

// The form posts back to the address that shows it. state and csrf travel as hidden fields so that
// they return with the submission, and the workspace is filled in again so that a rejected attempt
// need not be typed twice. All texts come in raw and are escaped here. askCode changes two places
// together, the extra field and the note below the form, so the note always fits the fields shown.
QByteArray signIn(const QString& state, const QString& csrf, const QString& workspace, const QString& problem,
                  bool askCode) {
    const QString main = fill(
        QStringLiteral(
            "<div class=\"card narrow\"><h1>Connect Tamsel</h1>"
            "<p>Name the workspace your recordings go to. Tamsel opens again when you continue.</p>"
            "{{problem}}"
            "<form method=\"post\" action=\"/connect-app\">"
            "<input type=\"hidden\" name=\"state\" value=\"{{state}}\">"
            "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">"
            "<label for=\"workspace\">Workspace name</label>"
            "<input type=\"text\" id=\"workspace\" name=\"workspace\" value=\"{{workspace}}\" "
            "maxlength=\"80\" "
            "required autofocus autocomplete=\"organization\">"
            "{{code}}"
            "<button class=\"primary\" type=\"submit\">Continue to Tamsel</button></form>"
            "{{note}}</div>"),
        {{"{{problem}}",
          problem.isEmpty() ? QString() : QStringLiteral("<p class=\"problem\">") + escape(problem) + "</p>"},
         {"{{state}}", escape(state)},
         {"{{csrf}}", escape(csrf)},
         {"{{workspace}}", escape(workspace)},
         {"{{code}}", askCode
                          ? QStringLiteral("<label for=\"code\">Sign-in code</label>"
                                           "<input type=\"text\" id=\"code\" name=\"code\" maxlength=\"64\" "
                                           "required autocomplete=\"off\" spellcheck=\"false\">")
                          : QString()},
         {"{{note}}", askCode
                          ? QStringLiteral("<div class=\"note\">New accounts on this service are by "
                                           "invitation: enter the sign-in code you were given.</div>")
                          : QStringLiteral("<div class=\"note\">This is a local Tamsel service. It has no "
                                           "passwords: anyone who can open this page can sign in. Use it on "
                                           "one machine or on a network you trust.</div>")}});
    // No script and no nonce: the form works with HTML alone, so the page can go out under a
    // policy that forbids script.
    return frame(QStringLiteral("Sign in"), main).toUtf8();
}

// Takes both texts raw. The title is escaped here for the heading and once more, separately, by
// frame() for the title element, so frame() must get the unescaped one.
QByteArray message(const QString& title, const QString& text) {
    const QString main = QStringLiteral("<div class=\"card narrow\"><h1>") + escape(title) +
                         QStringLiteral("</h1><p>") + escape(text) + QStringLiteral("</p></div>");
    return frame(title, main).toUtf8();
}

QByteArray opening() {
    return message(QStringLiteral("Opening Tamsel"),
                   QStringLiteral("You are signed in. Your browser hands the sign-in to Tamsel now; you can "
                                  "close this tab."));
}

// Lists the recordings in the order given; sorting is the caller's business. An absent workspace
// falls back to a general heading, and an empty list gets a sentence in place of the grid.
QByteArray library(const std::optional<QString>& workspace, const QList<LibraryItem>& items,
                   const QString& nonce) {
    QString tiles;
    for (const auto& item : items) {
        const auto& r = item.row;
        // A recording without a poster gets the red dot in the middle of the dark thumbnail area,
        // so no request is made for a picture that does not exist.
        const QString thumb = item.hasPoster ? QStringLiteral("<img alt=\"\" loading=\"lazy\" src=\"/r/") +
                                                   r.id + QStringLiteral("/poster.jpg\">")
                                             : QStringLiteral("<span class=\"eye\"></span>");
        // Processing is asked first because a row can be finished and processing at once: the
        // upload is complete while the movie is still being prepared. With the order turned round
        // such a row would read "Finished".
        const QString state = r.isProcessing() ? QStringLiteral("<span class=\"badge\">Processing</span>")
                              : r.isFinished()
                                  ? QStringLiteral("<span class=\"badge\">Finished</span>")
                                  : QStringLiteral("<span class=\"badge live\">Uploading</span>");
        // One link wraps the whole tile. The id goes into the addresses as it is, which relies on
        // ids consisting of letters and digits. The duration is shown for finished rows, those
        // still processing included; an uploading one gets a dash.
        tiles +=
            fill(QStringLiteral("<a class=\"tile\" href=\"/r/{{id}}\"><div class=\"thumb\">{{thumb}}</div>"
                                "<div class=\"meta\"><div class=\"when\"><time datetime=\"{{iso}}\">{{date}}"
                                "</time></div><div class=\"soft\">{{duration}} · {{state}}</div></div></a>"),
                 {{"{{id}}", r.id},
                  {"{{thumb}}", thumb},
                  {"{{iso}}", isoTime(r.created)},
                  {"{{date}}", escape(readableTime(r.created))},
                  {"{{duration}}", r.isFinished() ? clockText(r.duration) : QStringLiteral("–")},
                  {"{{state}}", state}});
    }
    const QString heading = workspace ? escape(*workspace) : QStringLiteral("Your recordings");
    QString main = QStringLiteral("<h1>") + heading + QStringLiteral("</h1>");
    if (items.isEmpty())
        main += QStringLiteral(
            "<p class=\"soft\">No recordings yet. Record with Tamsel and they appear here.</p>");
    else
        main += QStringLiteral("<div class=\"grid\">") + tiles + QStringLiteral("</div>");
    // The script turns the UTC times of the tiles into local ones. It touches only time elements
    // with a datetime attribute, so a tile without one would keep its server text.
    return frame(QStringLiteral("Your recordings"), main, {}, {}, QString::fromUtf8(libraryScript), nonce)
        .toUtf8();
}

// Gives one of two pages for the same address. Until the recording is finished the visitor gets a
// waiting page that reloads itself; after that the player with the pointer overlay and the list of
// clicks. The has... flags decide which files are linked or fetched, so they must match what can
// really be served for this id.
QByteArray watch(const WatchItem& item, const QString& nonce) {
    const auto& r = item.row;
    // Begins with a space because the template sets it directly behind the height attribute;
    // without a poster the attribute is left out entirely.
    const QString poster =
        item.hasPoster ? QStringLiteral(" poster=\"/r/") + r.id + QStringLiteral("/poster.jpg\"") : QString();
    // Filled apart from the page, since both variants put it on the body element. watchScript
    // takes the id for its addresses from here, uses width and height until the video's own size
    // is known, and fetches cursor.json or events.json only where the value is exactly "yes".
    const QString attributes =
        fill(QStringLiteral(
                 " data-id=\"{{id}}\" data-state=\"{{state}}\" data-width=\"{{w}}\" data-height=\"{{h}}\" "
                 "data-duration=\"{{d}}\" data-cursor=\"{{cursor}}\" data-events=\"{{events}}\""),
             {{"{{id}}", r.id},
              {"{{state}}", r.state},
              {"{{w}}", QString::number(r.width)},
              {"{{h}}", QString::number(r.height)},
              {"{{d}}", QString::number(r.duration)},
              {"{{cursor}}", item.hasCursor ? QStringLiteral("yes") : QStringLiteral("no")},
              {"{{events}}", item.hasEvents ? QStringLiteral("yes") : QStringLiteral("no")}});
    const QString title = QStringLiteral("Recording of ") + readableTime(r.created);

    // Asks whether the upload is finished, not whether processing is: a recording still being
    // processed goes on to the player below, with a remark beside its duration.
    if (!r.isFinished()) {
        const QString main =
            fill(QStringLiteral(
                     "<div class=\"card narrow\"><div class=\"uploading\"><span class=\"pulse\"></span>"
                     "<h1>Still uploading</h1></div>"
                     "<p>This recording is still on its way from the recorder. The page reloads by itself "
                     "once the movie is ready.</p>{{poster}}</div>"),
                 {{"{{poster}}",
                   item.hasPoster ? QStringLiteral("<img alt=\"\" style=\"width:100%;border-radius:.6rem\" "
                                                   "src=\"/r/") +
                                        r.id + QStringLiteral("/poster.jpg\">")
                                  : QString()}});
        // The refresh header element asks for the page again after 5 seconds. Each reload comes
        // through this function anew, and the first one that finds the row finished gets the
        // player, which has no refresh. This needs no script, hence no nonce.
        return frame(QStringLiteral("Still uploading"), main, attributes,
                     QStringLiteral("<meta http-equiv=\"refresh\" content=\"5\">"))
            .toUtf8();
    }

    // The movie and the details are linked for every finished recording; the other files only if
    // they exist, so that no link leads nowhere.
    QString links = QStringLiteral("<a href=\"/r/") + r.id + QStringLiteral("/video.mp4\">Movie (MP4)</a>");
    if (item.hasAudio)
        links += QStringLiteral("<a href=\"/r/") + r.id + QStringLiteral("/audio.m4a\">Audio</a>");
    if (item.hasCursor)
        links += QStringLiteral("<a href=\"/r/") + r.id +
                 QStringLiteral("/cursor.json\">Pointer track (JSON)</a>");
    if (item.hasEvents)
        links += QStringLiteral("<a href=\"/r/") + r.id + QStringLiteral("/events.json\">Clicks (JSON)</a>");
    links += QStringLiteral("<a href=\"/api/recordings/") + r.id + QStringLiteral("\">Details (JSON)</a>");

    // Brings its own separator, so that the line ends cleanly after the dimensions when nothing is
    // being processed.
    const QString processing = r.isProcessing()
                                   ? QStringLiteral(" · <span id=\"processing\">Processing: the movie "
                                                    "is being prepared for every player</span>")
                                   : QString();
    // The ids video, overlay, clicks and no-clicks are the ones watchScript looks up; without the
    // video or the canvas it stops at once. The canvas comes after the video and inside the same
    // stage, because the style sheet lays it over the picture and lets mouse clicks through to the
    // controls. Width and height are written out so that the player has its shape before the
    // movie's metadata arrives.
    const QString main =
        fill(QStringLiteral("<h1><time datetime=\"{{iso}}\">{{date}}</time></h1>"
                            "<div class=\"watch\"><div><div class=\"stage\">"
                            "<video id=\"video\" controls preload=\"metadata\" playsinline width=\"{{w}}\" "
                            "height=\"{{h}}\"{{poster}} src=\"/r/{{id}}/video.mp4\"></video>"
                            "<canvas id=\"overlay\"></canvas></div>"
                            "<p class=\"soft\" style=\"margin-top:.8rem\">{{duration}} · {{w}} × {{h}}"
                            "{{processing}}</p>"
                            "<div class=\"links\">{{links}}</div></div>"
                            "<aside class=\"card clicks\"><h2>Clicks</h2><ol id=\"clicks\"></ol>"
                            "<p id=\"no-clicks\" class=\"soft\">No clicks were recorded.</p></aside></div>"),
             {{"{{iso}}", isoTime(r.created)},
              {"{{date}}", escape(readableTime(r.created))},
              {"{{w}}", QString::number(r.width)},
              {"{{h}}", QString::number(r.height)},
              {"{{poster}}", poster},
              {"{{id}}", r.id},
              {"{{duration}}", clockText(r.duration)},
              {"{{processing}}", processing},
              {"{{links}}", links}});
    // Two scripts in one element share the nonce: the first runs the overlay and the click list,
    // the second puts the heading's time into local time. With events.json the list shows its
    // texts; without it the clicks of the pointer track are listed under a general label. A start
    // position in the address, such as ?t=12.5, is applied once the metadata is loaded.
    return frame(title, main, attributes, {},
                 QString::fromUtf8(watchScript) + QString::fromUtf8(libraryScript), nonce)
        .toUtf8();
}

} // namespace tamsel::server::pages
