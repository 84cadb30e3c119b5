/*
 * Builds the JavaScript that covers an app's page with a loading overlay until Flutter draws its
 * first frame. C++ supplies the theme script, the localized texts and the overlay's markup as
 * script variables; the fixed body after them does the rest in the page. There, polling updates
 * the status text, while a script error or a 60 s deadline replaces the spinner with a message and
 * a retry button. The flutter-first-frame event ends it all, removing the overlay, the timers and
 * the listeners.
 */
#include "preview/pages/app_preview_loading_script.h"

#include "preview/pages/page_text.h"
#include "preview/pages/preview_loading_document.h"
#include "shell/texts/user_texts.h"

namespace trevix {

namespace {

// A template because the texts come from several enums. The result is already a script literal, so
// it can follow an "=" without further quoting.
template <typename E>
std::string overlayText(E value) {
  return page_text::scriptString(page_text::resolved(localized(value)));
}

}  // namespace

// The names declared in the concatenated part are used by the body, so both must change together.
// Polling compares loaded scripts with numToLoad plus the queue: with 40 and 10, the text changes
// to waitingForApp at 50.
std::string AppPreviewLoadingScript::source() {
  // Hiding the page cancels the deadline and showing it starts a full 60 s again, so time in the
  // background does not count. Resuming also clears a "taking longer" state, but a script failure
  // stays until reload or the first frame. The error listener uses the capture phase because load
  // errors of script elements do not bubble.
  return PreviewLoadingDocument::themeScript() +
         "\n(function(){var loadingPage=" + overlayText(PreviewLoadingString::loadingPage) +
         ",waitingForApp=" + overlayText(PreviewLoadingString::waitingForApp) +
         ",recoverableError=" + overlayText(PreviewString::recoverableError) +
         ",takingLonger=" + overlayText(PreviewBrowserString::takingLonger) +
         ",retryLabel=" + overlayText(PreviewString::retry) +
         ",content=" + page_text::scriptString(PreviewLoadingDocument::content()) + ";" +
         R"JS(
var host=document.createElement("div");
host.id="trevix-preview-loading";
host.style.cssText="position:fixed;inset:0;z-index:2147483647";
var shadow=host.attachShadow({mode:"open"});
shadow.innerHTML=content;
var status=shadow.getElementById("status"),spinner=shadow.querySelector(".spinner"),retry=shadow.getElementById("retry");
retry.textContent=retryLabel;
retry.addEventListener("click",function(){location.reload();});
status.textContent=loadingPage;
var completed=false,failed=false,stalled=false,suspended=false,deadline=null,poll=null;
function mount(){document.removeEventListener("DOMContentLoaded",mount);if(!completed&&document.body&&!host.parentNode)document.body.appendChild(host);}
if(document.body)mount();else document.addEventListener("DOMContentLoaded",mount);
function progress(){
if(stalled)return;
var loader=window.$dartLoader&&window.$dartLoader.loader;
if(!loader||!loader.numToLoad)return;
var total=loader.numToLoad+(loader.queue?loader.queue.length:0);
status.textContent=loader.numLoaded>=total?waitingForApp:loadingPage;}
function startPolling(){if(poll===null)poll=setInterval(progress,250);}
function stopPolling(){if(poll!==null){clearInterval(poll);poll=null;}}
function clearDeadline(){if(deadline!==null){clearTimeout(deadline);deadline=null;}}
function showFailure(message,slow){
if(completed)return;
stopPolling();
stalled=true;
if(slow)host.dataset.stalled="true";else{failed=true;host.dataset.failed="true";}
status.textContent=message||recoverableError;
spinner.hidden=true;retry.hidden=false;}
function onError(event){var target=event.target;if(target&&target.tagName==="SCRIPT")showFailure();}
function pause(){suspended=true;clearDeadline();}
function resume(){
suspended=document.hidden;
clearDeadline();
if(completed||suspended||failed)return;
if(stalled){stalled=false;delete host.dataset.stalled;status.textContent=loadingPage;spinner.hidden=false;retry.hidden=true;startPolling();}
deadline=setTimeout(function(){deadline=null;if(!document.hidden&&!suspended)showFailure(takingLonger,true);},60000);}
function onVisibility(){if(document.hidden)pause();else resume();}
function complete(){
if(completed)return;
completed=true;
stopPolling();clearDeadline();
if(host.parentNode)host.parentNode.removeChild(host);
window.removeEventListener("error",onError,true);
document.removeEventListener("visibilitychange",onVisibility);
document.removeEventListener("DOMContentLoaded",mount);
window.removeEventListener("trevix-code:suspend-preview",pause);
window.removeEventListener("trevix-code:resume-preview",resume);
window.removeEventListener("flutter-first-frame",complete);}
window.addEventListener("error",onError,true);
document.addEventListener("visibilitychange",onVisibility);
window.addEventListener("trevix-code:suspend-preview",pause);
window.addEventListener("trevix-code:resume-preview",resume);
window.addEventListener("flutter-first-frame",complete);
resume();
startPolling();
})();)JS";
}

}  // namespace trevix
