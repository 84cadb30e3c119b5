/*
 * Builds the JavaScript that gives a previewed page its insets. The install script defines two
 * page functions, one for each kind of inset, and ends by calling both with the values passed in.
 * The apply-call builders return just such a call, for later changes. Functions already on the
 * window are kept, so running the script again only applies new values.
 */
#include "preview/pages/preview_viewport_script.h"

#include <charconv>
#include <cmath>

namespace trevix {

namespace {

std::string insetDecimal(double value) {
  // to_chars would write "inf" or "nan", which JavaScript reads as unknown names, and the whole
  // script would stop there.
  if (!std::isfinite(value)) return "0";
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::string(digits, end);
}

std::string insetsArray(const PreviewEdgeInsets& insets) {
  return "[" + insetDecimal(insets.left) + "," + insetDecimal(insets.top) + "," +
         insetDecimal(insets.right) + "," + insetDecimal(insets.bottom) + "]";
}

}  // namespace

std::string PreviewViewportScript::install(const PreviewEdgeInsets& safeArea,
                                           const PreviewEdgeInsets& view) {
  // The page's inset arrays are overwritten in place because trevixPreviewEnvironment holds the
  // same array objects and so sees new values at once. At document start the root element may not
  // exist yet; a MutationObserver then waits for it before the CSS properties are written.
  return R"JS((function(){
function numbers(values){var result=[0,0,0,0];
for(var i=0;i<4;i++){var value=values?values[i]:undefined;result[i]=typeof value==="number"&&isFinite(value)?value:0;}
return result;}
if(typeof window.trevixWebPreviewApplySafeAreaInsets!=="function"){
var insets=[0,0,0,0];
window.trevixPreviewEnvironment={version:1,deviceSafeAreaInsets:insets,contentSafeAreaInsets:insets,safeAreaAppliedByHost:false};
window.trevixWebPreviewSafeAreaInsets=function(){return insets.slice();};
window.trevixWebPreviewApplySafeAreaInsets=function(values){
var next=numbers(values);
for(var i=0;i<4;i++)insets[i]=next[i];
var names=["left","top","right","bottom"];
function write(){var root=document.documentElement;
for(var j=0;j<4;j++)root.style.setProperty("--trevix-safe-area-inset-"+names[j],insets[j]+"px");}
if(document.documentElement)write();
else{var watcher=new MutationObserver(function(){if(document.documentElement){watcher.disconnect();write();}});
watcher.observe(document,{childList:true});}
window.dispatchEvent(new Event("trevix-preview:viewport"));};}
if(typeof window.trevixWebPreviewApplyViewInsets!=="function"){
var viewInsets=[0,0,0,0];
window.trevixWebPreviewViewInsets=function(){return viewInsets.slice();};
window.trevixWebPreviewApplyViewInsets=function(values){
var next=numbers(values);
for(var i=0;i<4;i++)viewInsets[i]=next[i];
var environment=window.trevixPreviewEnvironment;
if(environment&&!Object.isFrozen(environment))environment.viewInsets=viewInsets;
window.dispatchEvent(new Event("trevix-preview:viewport"));};}
)JS" + applyCall(safeArea) +
         applyViewInsetsCall(view) + "})();";
}

std::string PreviewViewportScript::applyCall(const PreviewEdgeInsets& insets) {
  return "window.trevixWebPreviewApplySafeAreaInsets(" + insetsArray(insets) + ");";
}

// The function called here exists only after the install script has run in the page.
std::string PreviewViewportScript::applyViewInsetsCall(const PreviewEdgeInsets& insets) {
  return "window.trevixWebPreviewApplyViewInsets(" + insetsArray(insets) + ");";
}

}  // namespace trevix
