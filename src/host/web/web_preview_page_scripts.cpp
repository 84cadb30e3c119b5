/*
 * Builds the JavaScript that preview pages run, as text, without running any of it. The
 * environment script is put together per call from the safe area; the others are fixed texts, made
 * once and returned by reference for the life of the process. The scripts work together through
 * properties on window: the first-frame script sets a flag that the probe reads later, so the
 * probe can answer true only in a page where that script has run.
 */
#include "web/web_preview_page_scripts.h"

#include "base/value.h"

#include <cmath>

namespace trevix {

namespace {

// Whole values become integers, so that 47.0 is held as 47 while 47.5 stays a double. The 1e15
// bound keeps the cast within int64 range, and infinities and NaN fail the test and pass through
// unchanged.
Value number(double value) {
  if (std::trunc(value) == value && std::fabs(value) < 1e15) return static_cast<std::int64_t>(value);
  return value;
}

// The order left, top, right, bottom must match the "edges" array in the environment script, which
// pairs names and values by index.
Value insets(const WebPreviewSafeArea& area) {
  return Value::array({number(area.left), number(area.top), number(area.right), number(area.bottom)});
}

}  // namespace

std::string webPreviewEnvironmentJson(const WebPreviewSafeArea& deviceSafeArea,
                                      bool waitForFlutterView) {
  // With a top inset of 47 and no Flutter view, the device insets keep the 47, the content insets
  // are all 0 and safeAreaAppliedByHost is true. Exactly one side handles the inset; otherwise it
  // would be applied twice or not at all.
  const Value content = waitForFlutterView ? insets(deviceSafeArea) : insets({});
  return toJson(Value{{"version", 1},
                      {"deviceSafeAreaInsets", insets(deviceSafeArea)},
                      {"contentSafeAreaInsets", content},
                      {"safeAreaAppliedByHost", !waitForFlutterView}});
}

std::string webPreviewEnvironmentScript(const WebPreviewSafeArea& deviceSafeArea,
                                        bool waitForFlutterView) {
  // The JSON is placed in the code as an object literal. Object.freeze is shallow, so both arrays
  // are frozen separately, and the function hands out a copy by slice. The script may run before
  // the document has a root element; then an observer waits for the root, sets the CSS properties
  // and disconnects itself.
  return "(function(){var environment=" +
         webPreviewEnvironmentJson(deviceSafeArea, waitForFlutterView) + R"JS(;
Object.freeze(environment.deviceSafeAreaInsets);
Object.freeze(environment.contentSafeAreaInsets);
window.trevixPreviewEnvironment=Object.freeze(environment);
window.trevixWebPreviewSafeAreaInsets=function(){return environment.contentSafeAreaInsets.slice();};
var edges=["left","top","right","bottom"];
function apply(){var root=document.documentElement;if(!root)return false;
for(var i=0;i<4;i++){root.style.setProperty("--trevix-safe-area-inset-"+edges[i],environment.contentSafeAreaInsets[i]+"px");}
return true;}
if(!apply()){var observer=new MutationObserver(function(){if(apply())observer.disconnect();});
observer.observe(document,{childList:true,subtree:true});}
})();)JS";
}

const std::string& webPreviewFirstFrameScript() {
  // The handler name in the text must stay equal to kPageErrorHandler, and without such a handler
  // reports are dropped silently. A stack is preferred over the bare message. The error listener
  // does not capture, so a failed image or script load, whose event does not bubble, is not
  // reported.
  static const std::string script = R"JS((function(){
window.__trevixPreviewFirstFrameRendered=false;
window.addEventListener("flutter-first-frame",function(){window.__trevixPreviewFirstFrameRendered=true;},{once:true});
function report(value){
var handlers=window.webkit&&window.webkit.messageHandlers;
var handler=handlers&&handlers.trevixPreviewPageError;
if(!handler||typeof handler.postMessage!=="function")return;
handler.postMessage(value?String(value):"Unknown web Preview error");}
window.addEventListener("error",function(event){
report(event.error&&event.error.stack?event.error.stack:event.message);});
window.addEventListener("unhandledrejection",function(event){
var reason=event.reason;report(reason&&reason.stack?reason.stack:reason);});
})();)JS";
  return script;
}

const std::string& webPreviewSelectionOverlayScript() {
  // Running this again in the same page is allowed for: the style element is found by its id, the
  // event listeners are added once behind a flag, and the old touch guard is removed before the
  // new one goes in. The style is worked out again on load and on the first frame, because the
  // Flutter view may appear late. The guard cancels only a single touch on a Flutter view, and any
  // control or editable element on the path exempts it. The listener must not be passive, or
  // preventDefault would have no effect.
  static const std::string script = R"JS((function(){
var base=':root{-webkit-touch-callout:none}input,textarea,[contenteditable=""],[contenteditable="true"],[contenteditable="plaintext-only"]{-webkit-touch-callout:default;-webkit-user-select:text;user-select:text}';
var appRendered=":root{-webkit-user-select:none;user-select:none}";
function paintsOwnSelection(){return !!window.$dartLoader||!!document.querySelector("flutter-view, flt-glass-pane");}
function apply(){var root=document.documentElement;if(!root)return false;
var style=document.getElementById("trevix-preview-selection-overlay");
if(!style){style=document.createElement("style");style.id="trevix-preview-selection-overlay";
(document.head||root).appendChild(style);}
var wanted=base+(paintsOwnSelection()?appRendered:"");
if(style.textContent!==wanted)style.textContent=wanted;
return true;}
apply();
if(!window.trevixPreviewSelectionOverlayInstalled){window.trevixPreviewSelectionOverlayInstalled=true;
["DOMContentLoaded","load","flutter-first-frame"].forEach(function(name){window.addEventListener(name,apply,true);});}
if(typeof window.trevixPreviewSelectionTouchGuard==="function"){
window.removeEventListener("touchstart",window.trevixPreviewSelectionTouchGuard,true);}
var controls="input,textarea,select,option,button,a[href],label,form,iframe,video,audio,flt-platform-view";
function guard(event){
if(!event.cancelable||!window.PointerEvent||!event.touches||event.touches.length!==1)return;
var path=(event.composedPath?event.composedPath():[]).filter(function(node){return node instanceof Element;});
for(var i=0;i<path.length;i++){if(path[i].isContentEditable||path[i].matches(controls))return;}
for(var j=0;j<path.length;j++){if(path[j].matches("flutter-view,flt-glass-pane")){event.preventDefault();return;}}}
window.trevixPreviewSelectionTouchGuard=guard;
window.addEventListener("touchstart",guard,{capture:true,passive:false});
})();)JS";
  return script;
}

const std::string& webPreviewFirstFrameProbeScript() {
  // The strict comparison with true also covers a page where the flag was never set, and a view
  // that still has no width or height answers false, so the question can be asked again.
  static const std::string script = R"JS((function(){
var view=document.querySelector("flutter-view, flt-glass-pane");
if(!view)return false;
var rect=view.getBoundingClientRect();
return window.__trevixPreviewFirstFrameRendered===true&&rect.width>0&&rect.height>0;
})())JS";
  return script;
}

}  // namespace trevix
