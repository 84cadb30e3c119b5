/*
 * Builds, as strings, the HTML pages and the script that keep a browser connected to the loopback
 * gateway. Bootstrap stores a link and redeems the capability, recovery goes back to the stored
 * link, and the client script polls the heartbeat and chooses a reload, that link or bootstrap
 * when it stops answering. The link functions are written into all three scripts, which thus share
 * one stored link and one attempt counter; the counter outlives page loads and ends round trips
 * between the pages.
 */
#include "preview/pages/local_preview_gateway_documents.h"

#include "preview/pages/page_text.h"
#include "preview/pages/preview_loading_document.h"
#include "shell/texts/user_texts.h"

namespace trevix {

namespace {

// Gives a complete JavaScript literal, so the code around it must not add quotes.
template <typename E>
std::string scriptText(E value) {
  return page_text::scriptString(page_text::resolved(localized(value)));
}

// The start of the recovery and bootstrap scripts: the link functions, the page's elements and
// the first status.
std::string accessScriptStart(const std::string& linkDomain) {
  // Leaves the function open and its last statement without a semicolon: a caller goes on with ";"
  // and closes with "})();". The elements are looked up at once, so the script has to stand after
  // the loading markup.
  return "(function(){" + LocalPreviewGatewayDocuments::linkFunctions(linkDomain) +
         "var root=document.documentElement,status=document.getElementById(\"status\"),"
         "retry=document.getElementById(\"retry\"),spinner=document.querySelector(\".spinner\");"
         "status.textContent=" +
         scriptText(PreviewLoadingString::opening);
}

std::string accessDocument(const std::string& script) {
  // The loading attribute holds PreviewPageScripts::readinessProbe() at 0 while the script works;
  // on giving up the scripts set it to "failed", which the probe reports as 2. The content also
  // brings the theme that themed() passes on.
  return "<!doctype html><html data-trevix-preview-loading><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"></head><body>" +
         PreviewLoadingDocument::content() + "<script>" + script + "</script></body></html>";
}

}  // namespace

// A link is checked when it is stored and again when it is read, so an entry that no longer passes
// is ignored. With linkDomain "b.c" the suffix is ".b.c": "a.b.c" passes, "b.c" itself is too
// short. Each storage access has its own try because a browser may refuse one. nextAttempt()
// restarts an unreadable count at 0 and gives Infinity when storage is refused, so callers that
// test for less than 3 stop instead of looping.
std::string LocalPreviewGatewayDocuments::linkFunctions(const std::string& linkDomain) {
  return "var linkDomain=" + page_text::scriptString(linkDomain) + ";" +
         R"JS(
function themed(value){var url=new URL(value,location.href);
if(window.trevixPreviewLoadingTheme)url.searchParams.set("trevixPreviewTheme",JSON.stringify(window.trevixPreviewLoadingTheme));
return url.href;}
function validLink(value){
if(typeof value!=="string"||!value)return null;
try{var url=new URL(value);
if(url.protocol!=="https:"||url.username||url.password||url.port)return null;
var host=url.hostname.toLowerCase(),suffix="."+linkDomain.toLowerCase();
if(host.length<=suffix.length||host.slice(-suffix.length)!==suffix)return null;
if(url.pathname!=="/openLivePreview")return null;
var access=new URLSearchParams(url.hash.slice(1)).get("access");
if(!access||!/^[A-Za-z0-9_-]{43}$/.test(access))return null;
return url.href;}catch(error){return null;}}
function readLink(){
try{var link=validLink(window.sessionStorage.getItem("trevix_preview_link"));if(link)return link;}catch(error){}
try{return validLink(window.localStorage.getItem("trevix_preview_link"));}catch(error){}
return null;}
function remember(value){var link=validLink(value);if(!link)return null;
try{window.sessionStorage.setItem("trevix_preview_link",link);}catch(error){}
try{window.localStorage.setItem("trevix_preview_link",link);}catch(error){}
return link;}
function nextAttempt(){
try{var count=parseInt(window.sessionStorage.getItem("trevix_preview_access_attempts")||"0",10);
if(!(count>=0))count=0;count+=1;
window.sessionStorage.setItem("trevix_preview_access_attempts",String(count));return count;}catch(error){return Infinity;}}
function clearAttempts(){try{window.sessionStorage.removeItem("trevix_preview_access_attempts");}catch(error){}}
)JS";
}

std::string LocalPreviewGatewayDocuments::updatingDocument() {
  // The client script looks for the updating attribute and then starts with updating set, so the
  // first good heartbeat that does not say ready false reloads the page.
  return "<!doctype html><html data-trevix-preview-updating><head>"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"></head><body>" +
         PreviewLoadingDocument::content() +
         "<script>document.getElementById(\"status\").textContent=" +
         scriptText(PreviewLoadingString::checkingConnection) +
         ";</script><script src=\"/.trevix/live-preview/client.js\"></script></body></html>";
}

std::string LocalPreviewGatewayDocuments::recovery(const std::string& linkDomain) {
  // With a stored link the first two visits jump straight back and the third, where nextAttempt()
  // gives 3, shows the message. Without a link the counter is not touched and the button stays
  // hidden. A click clears the counter, which allows two automatic jumps again.
  return accessDocument(accessScriptStart(linkDomain) +
                        ";var back=readLink();"
                        "if(back&&nextAttempt()<3){location.replace(themed(back));return;}"
                        "root.dataset.trevixPreviewLoading=\"failed\";"
                        "status.textContent=back?" +
                        scriptText(PreviewBrowserString::accessUnavailable) + ":" +
                        scriptText(PreviewAccessString::openPrivateLink) +
                        ";retry.textContent=" + scriptText(PreviewString::retry) +
                        ";spinner.hidden=true;retry.hidden=!back;"
                        "retry.addEventListener(\"click\",function(){clearAttempts();location."
                        "replace(themed(back));});"
                        "})();");
}

std::string LocalPreviewGatewayDocuments::bootstrap(const std::string& linkDomain) {
  // The fragment is read into variables before replaceState() drops it from the address. After
  // redeeming, a heartbeat must also succeed, which shows that the session holds; both share one
  // 15 s limit. Any failure, a missing capability included, leads to a probe with its own
  // controller, since the first may already be aborted, so a browser with a working session still
  // opens "/". Otherwise the stored link gets attempts 1 and 2 before the failure is shown.
  return accessDocument(accessScriptStart(linkDomain) +
                        ";retry.textContent=" + scriptText(PreviewString::retry) + ";" +
                        R"JS(var fragment=new URLSearchParams(location.hash.slice(1));
var capability=fragment.get("capability"),returnTo=fragment.get("returnTo");
var back=remember(returnTo)||readLink();
var started=false;
function aborter(){return typeof AbortController==="function"?new AbortController():null;}
function probe(){var controller=aborter();
var timer=setTimeout(function(){if(controller)controller.abort();},3000);
return fetch("/.trevix/live-preview/heartbeat",{method:"POST",credentials:"same-origin",cache:"no-store",signal:controller?controller.signal:undefined})
.then(function(response){clearTimeout(timer);return response.ok;},function(){clearTimeout(timer);return false;});}
function connect(){if(started)return;started=true;
var controller=aborter(),signal=controller?controller.signal:undefined;
var timer=setTimeout(function(){if(controller)controller.abort();},15000);
try{history.replaceState(history.state,"",location.pathname);}catch(error){}
var sessionUnavailable=false;
var redeemed=capability?fetch("/.trevix/live-preview/redeem",{method:"POST",body:capability,headers:{"content-type":"text/plain"},credentials:"same-origin",signal:signal}):Promise.reject(new Error("no capability"));
redeemed.then(function(response){if(!response.ok)throw new Error("redeem "+response.status);
return fetch("/.trevix/live-preview/heartbeat",{method:"POST",credentials:"same-origin",signal:signal});})
.then(function(response){if(!response.ok){sessionUnavailable=true;throw new Error("session "+response.status);}
location.replace(themed("/"));})
.catch(function(){return probe().then(function(healthy){
if(healthy){location.replace(themed("/"));return;}
var count=nextAttempt();
if(back&&count<3){location.replace(themed(back));return;}
root.dataset.trevixPreviewLoading="failed";
status.textContent=sessionUnavailable?)JS" +
                        scriptText(PreviewBrowserString::accessUnavailable) + ":" +
                        scriptText(PreviewLinkString::failed) +
                        R"JS(;spinner.hidden=true;retry.hidden=false;});})
.then(function(){clearTimeout(timer);},function(){clearTimeout(timer);});}
retry.addEventListener("click",function(){clearAttempts();if(back)location.replace(themed(back));else location.reload();});
connect();
})();)JS");
}

// Three failed heartbeats in a row call recover(). With local access only, the updating page stays
// and goes on asking while another page reloads; otherwise the stored link is tried before
// bootstrap. A good heartbeat clears the failures and the stored attempts.
std::string LocalPreviewGatewayDocuments::clientScript(bool localAccessOnly,
                                                       const std::string& linkDomain) {
  // Revision 7 without a runtime gives "[7,null]"; the script element's state attribute must have
  // this form, as the texts are compared, and without it the first ready answer becomes the
  // baseline. Each reset raises generation, so a late answer to an older ping changes nothing and
  // settle() leaves the busy flag of a newer one alone. The 2.5 s timer skips its turn while busy
  // is set, as a request may take 5 s.
  return "(function(){" + linkFunctions(linkDomain) +
         "var localAccessOnly=" + (localAccessOnly ? "true" : "false") + ";" +
         R"JS(
var root=document.documentElement;
var insideUpdating=!!(root&&root.hasAttribute("data-trevix-preview-updating"));
var updating=insideUpdating;
var script=document.currentScript;
var observed=script?script.getAttribute("data-trevix-preview-state"):null;
var failures=0,busy=false,recovering=false,suspended=false,generation=0,request=null;
function recover(){
if(recovering)return;
if(localAccessOnly){updating=true;if(insideUpdating)return;recovering=true;location.reload();return;}
recovering=true;
var back=readLink();
if(back&&nextAttempt()<3)location.replace(themed(back));
else location.replace("/.trevix/live-preview/bootstrap");}
function ping(){
if(busy||suspended||document.hidden)return;
busy=true;
var mine=generation;
var controller=typeof AbortController==="function"?new AbortController():null;
request=controller;
var timer=setTimeout(function(){if(controller)controller.abort();},5000);
fetch("/.trevix/live-preview/heartbeat",{method:"POST",credentials:"same-origin",cache:"no-store",signal:controller?controller.signal:undefined})
.then(function(response){if(!response.ok)throw new Error("heartbeat "+response.status);return response.json();})
.then(function(state){
if(mine!==generation)return;
failures=0;clearAttempts();
if(state.ready===false){updating=true;return;}
var next=JSON.stringify([state.revision===undefined?null:state.revision,state.runtime===undefined?null:state.runtime]);
if(updating||(observed!==null&&observed!==next)){location.reload();return;}
observed=next;})
.catch(function(){
if(mine!==generation||suspended||document.hidden)return;
failures+=1;
if(failures>=3)recover();})
.then(settle,settle);
function settle(){clearTimeout(timer);if(mine===generation){busy=false;request=null;}}}
function reset(){generation+=1;if(request){try{request.abort();}catch(error){}}request=null;busy=false;failures=0;}
function pause(){suspended=true;reset();}
function resume(){suspended=false;reset();ping();}
window.addEventListener("trevix-code:suspend-preview",pause);
window.addEventListener("trevix-code:resume-preview",resume);
window.addEventListener("message",function(event){
if(window.parent!==window&&event.source===window.parent&&event.data==="trevix-code:resume-preview")resume();});
document.addEventListener("visibilitychange",function(){reset();ping();});
ping();
setInterval(ping,2500);
})();)JS";
}

}  // namespace trevix
