// The sector and industry names the equity screener accepts, shared by the request checks and
// the Yahoo screener's query.
#pragma once

#include <array>
#include <string_view>

namespace kova::domain {

// Fixes the accepted sector and industry names as compile-time arrays of views into string
// literals, so reading them allocates nothing. The industries follow the sector order, from 12 for
// Technology to 14 for Basic Materials, 145 in all, but only the group comments tie an industry to
// its sector. The declared sizes must change with the lists: one name too many fails to compile,
// while one too few leaves an empty view in the last slot. Exact comparison needs the same case
// and dash, so "Banks-Regional" with a plain hyphen does not match, though "Non-Alcoholic" does
// contain one.
inline constexpr std::array<std::string_view, 11> kScreenerSectors = {
    "Technology", "Healthcare", "Financial Services", "Consumer Cyclical", "Consumer Defensive", "Energy",
    "Industrials", "Utilities", "Communication Services", "Real Estate", "Basic Materials"};

// The dash inside a name is U+2014 without spaces.
inline constexpr std::array<std::string_view, 145> kScreenerIndustries = {
    // Technology
    "Communication Equipment", "Computer Hardware", "Consumer Electronics", "Electronic Components",
    "Electronics & Computer Distribution", "Information Technology Services", "Scientific & Technical Instruments",
    "Semiconductor Equipment & Materials", "Semiconductors", "Software\u2014Application",
    "Software\u2014Infrastructure", "Solar",
    // Healthcare
    "Biotechnology", "Diagnostics & Research", "Drug Manufacturers\u2014General",
    "Drug Manufacturers\u2014Specialty & Generic", "Health Information Services", "Healthcare Plans",
    "Medical Care Facilities", "Medical Devices", "Medical Distribution", "Medical Instruments & Supplies",
    "Pharmaceutical Retailers",
    // Financial Services
    "Asset Management", "Banks\u2014Diversified", "Banks\u2014Regional", "Capital Markets", "Credit Services",
    "Financial Conglomerates", "Financial Data & Stock Exchanges", "Insurance Brokers", "Insurance\u2014Diversified",
    "Insurance\u2014Life", "Insurance\u2014Property & Casualty", "Insurance\u2014Reinsurance",
    "Insurance\u2014Specialty", "Mortgage Finance", "Shell Companies",
    // Consumer Cyclical
    "Apparel Manufacturing", "Apparel Retail", "Auto & Truck Dealerships", "Auto Manufacturers", "Auto Parts",
    "Department Stores", "Footwear & Accessories", "Furnishings, Fixtures & Appliances", "Gambling",
    "Home Improvement Retail", "Internet Retail", "Leisure", "Lodging", "Luxury Goods", "Packaging & Containers",
    "Personal Services", "Recreational Vehicles", "Residential Construction", "Resorts & Casinos", "Restaurants",
    "Specialty Retail", "Textile Manufacturing", "Travel Services",
    // Consumer Defensive
    "Beverages\u2014Brewers", "Beverages\u2014Non-Alcoholic", "Beverages\u2014Wineries & Distilleries",
    "Confectioners", "Discount Stores", "Education & Training Services", "Farm Products", "Food Distribution",
    "Grocery Stores", "Household & Personal Products", "Packaged Foods", "Tobacco",
    // Energy
    "Oil & Gas Drilling", "Oil & Gas E&P", "Oil & Gas Equipment & Services", "Oil & Gas Integrated",
    "Oil & Gas Midstream", "Oil & Gas Refining & Marketing", "Thermal Coal", "Uranium",
    // Industrials
    "Aerospace & Defense", "Airlines", "Airports & Air Services", "Building Products & Equipment",
    "Business Equipment & Supplies", "Conglomerates", "Consulting Services", "Electrical Equipment & Parts",
    "Engineering & Construction", "Farm & Heavy Construction Machinery", "Industrial Distribution",
    "Infrastructure Operations", "Integrated Freight & Logistics", "Marine Shipping", "Metal Fabrication",
    "Pollution & Treatment Controls", "Railroads", "Rental & Leasing Services", "Security & Protection Services",
    "Specialty Business Services", "Specialty Industrial Machinery", "Staffing & Employment Services",
    "Tools & Accessories", "Trucking", "Waste Management",
    // Utilities
    "Utilities\u2014Diversified", "Utilities\u2014Independent Power Producers", "Utilities\u2014Regulated Electric",
    "Utilities\u2014Regulated Gas", "Utilities\u2014Regulated Water", "Utilities\u2014Renewable",
    // Communication Services
    "Advertising Agencies", "Broadcasting", "Electronic Gaming & Multimedia", "Entertainment",
    "Internet Content & Information", "Publishing", "Telecom Services",
    // Real Estate
    "REIT\u2014Diversified", "REIT\u2014Healthcare Facilities", "REIT\u2014Hotel & Motel", "REIT\u2014Industrial",
    "REIT\u2014Mortgage", "REIT\u2014Office", "REIT\u2014Residential", "REIT\u2014Retail", "REIT\u2014Specialty",
    "Real Estate Services", "Real Estate\u2014Development", "Real Estate\u2014Diversified",
    // Basic Materials
    "Agricultural Inputs", "Aluminum", "Building Materials", "Chemicals", "Coking Coal", "Copper", "Gold",
    "Lumber & Wood Production", "Other Industrial Metals & Mining", "Other Precious Metals & Mining",
    "Paper & Paper Products", "Silver", "Specialty Chemicals", "Steel"};

}  // namespace kova::domain
